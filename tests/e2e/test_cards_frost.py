"""Frosted glass under the toast card: over a white desktop with the voruzu
palette the Subtle glass tints the card's top rows to a known colour, keeps
it for 12 s and then goes back to the plain card; with the glass off the card
is plain from the start."""

import re
import threading
import time

from harness import DisplayTest
import cards_support as cards
import upload_support as us

CAPTURE = 1700000000010
PLAIN = 0x28232F  # voruzu's card fill
FROSTED = 0x4A4650  # white under a 0.84 share of it
SUBTLE_LINE = r"^frosted glass \(Subtle\): grab (\d[\d.]*)(s|ms|µs|ns), blur (\d[\d.]*)(s|ms|µs|ns), 340x62$"


def seconds(number, unit):
    return float(number) * {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[unit]


class FrostTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.display.run(["xsetroot", "-solid", "white"])

    def uploading_toast(self, glass):
        """An Uploading toast that stays: the host answers only after 20 s."""
        app = self.make_app()
        host = us.FakeHost()
        answer = threading.Event()
        self.addCleanup(host.stop)
        self.addCleanup(answer.set)
        host.answer(us.Answer(200, '{"url": "https://i.example/f.png"}', hold=answer))
        us.seed_capture(app, CAPTURE)
        us.write_settings(app, host="custom", custom_url=host.url("/up"), custom_link_path="url", theme="voruzu",
                          glass=glass)
        us.start_loaded(app)
        self.display.xdotool("mousemove", 400, 400)
        app.test_command("upload", str(CAPTURE))
        x, y, _, _ = cards.wait_card(self.display, cards.TOAST)
        # Counted from the card on screen: a loaded machine may take many
        # seconds to start the app and bring the card up.
        later = threading.Timer(20, answer.set)
        later.daemon = True
        later.start()
        self.addCleanup(later.cancel)
        return app, (x + 170, y + 6)

    def test_subtle_glass_is_made_once_and_expires(self):
        app, spot = self.uploading_toast("subtle")
        line = re.match(SUBTLE_LINE, app.wait_log(SUBTLE_LINE)[0])
        # The glass's 12 s count from just before its grab: the line's time
        # less the grab and the blur it reports (a loaded machine may bring
        # the card to rest seconds after that).
        made = app.logged_at(SUBTLE_LINE)[0] - seconds(line[1], line[2]) - seconds(line[3], line[4])
        # The glass reaches the screen after its line: polled until shown,
        # while it is still before the next check.
        frosted = lambda colour: cards.near(colour, FROSTED)
        self.display.pixel(*spot, check=frosted, timeout=max(0.0, made + 11 - time.time()))
        time.sleep(max(0.0, made + 11 - time.time()))
        self.display.pixel(*spot, check=frosted, timeout=0)
        time.sleep(max(0.0, made + 13 - time.time()))
        self.display.pixel(*spot, PLAIN, timeout=1)
        self.assertTrue(cards.mapped(self.display, cards.TOAST))
        self.assertEqual(len([m for m in app.messages() if m.startswith("frosted glass")]), 1)

    def test_glass_off_is_a_plain_card(self):
        app, spot = self.uploading_toast("off")
        self.display.pixel(*spot, PLAIN)
        self.assertFalse([m for m in app.messages() if m.startswith("frosted glass")])
        # The card refuses no close of a quit: the app ends with it up.
        app.signal()
        self.assertEqual(app.wait(), 0)
        self.assertEqual(app.messages()[-1], "closed")
