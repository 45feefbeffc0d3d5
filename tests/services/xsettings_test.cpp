#include "services/xsettings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(XSettings, FindsIntegersAndStringsAndSurvivesBrokenProperties) {
  // LSB first: one string, one colour, then the integer.
  auto u32 = [](std::vector<uint8_t>& b, uint32_t v, bool msb) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(msb ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  auto build = [&](bool msb, int32_t value) {
    std::vector<uint8_t> b{uint8_t(msb ? 1 : 0), 0, 0, 0};
    u32(b, 7, msb);  // serial
    u32(b, 3, msb);  // count
    auto name = [&](uint8_t type, std::string n) {
      b.push_back(type);
      b.push_back(0);
      const uint16_t len = uint16_t(n.size());
      if (msb) b.push_back(uint8_t(len >> 8)), b.push_back(uint8_t(len));
      else b.push_back(uint8_t(len)), b.push_back(uint8_t(len >> 8));
      for (char c : n) b.push_back(uint8_t(c));
      while (b.size() % 4) b.push_back(0);
      u32(b, 0, msb);  // last change
    };
    name(1, "Net/ThemeName");
    u32(b, 5, msb);
    for (char c : std::string("Adwai")) b.push_back(uint8_t(c));
    while (b.size() % 4) b.push_back(0);
    name(2, "Gtk/Colour");
    for (int i = 0; i < 8; ++i) b.push_back(0xFF);
    name(0, "Gtk/EnableAnimations");
    u32(b, uint32_t(value), msb);
    return b;
  };
  for (bool msb : {false, true}) {
    const auto b = build(msb, 0);
    EXPECT_EQ(xsettings::integer(b, "Gtk/EnableAnimations"), 0) << msb;
    EXPECT_EQ(xsettings::integer(build(msb, 1), "Gtk/EnableAnimations"), 1) << msb;
    EXPECT_EQ(xsettings::integer(b, "Gtk/Missing"), std::nullopt);
    EXPECT_EQ(xsettings::text(b, "Net/ThemeName"), "Adwai") << msb;
    // A setting of another type is not read as this one.
    EXPECT_EQ(xsettings::text(b, "Gtk/EnableAnimations"), std::nullopt);
    EXPECT_EQ(xsettings::integer(b, "Net/ThemeName"), std::nullopt);
    // Every truncation is answered without reading past the end.
    for (size_t cut = 0; cut < b.size(); ++cut)
      EXPECT_EQ(xsettings::integer(std::vector<uint8_t>(b.begin(), b.begin() + long(cut)), "Gtk/EnableAnimations"),
                std::nullopt)
          << cut;
    // The string, cut inside its text, is not read.
    for (size_t cut = 0; cut < 12 + 4 + 16 + 4 + 8; ++cut)
      EXPECT_EQ(xsettings::text(std::vector<uint8_t>(b.begin(), b.begin() + long(cut)), "Net/ThemeName"), std::nullopt)
          << cut;
  }
  // A string whose length runs past the property.
  auto huge = build(false, 0);
  huge[12 + 4 + 16 + 4] = 0xFF, huge[12 + 4 + 16 + 7] = 0x7F;
  EXPECT_EQ(xsettings::integer(huge, "Gtk/EnableAnimations"), std::nullopt);
  EXPECT_EQ(xsettings::text(huge, "Net/ThemeName"), std::nullopt);
}

}  // namespace
