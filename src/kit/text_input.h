// The single- and multi-line text field.
#pragma once

namespace text_input {

// Binds the field's key bindings for the life of the app.
void bind_keys();

}  // namespace text_input
