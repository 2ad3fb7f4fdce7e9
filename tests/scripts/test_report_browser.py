"""The report pages in a real browser (headless Chromium through Selenium).

Opened from file:// with no network: a page that loads anything from outside
shows a failed request in the browser log. Skipped, with the reason, where
Chromium, its driver or Selenium is missing (scripts/install-deps test
installs them). A screenshot of each page's first screen goes into
SPARSEFACTOR_SCREENSHOTS (default: the build's test folder) and its path into
the test log.
"""
import os
import re
import shutil
import tempfile
import unittest

import report_fixtures as fx
from result_files import run_script

CHROMEDRIVER = "/usr/bin/chromedriver"
WINDOW = (1400, 1000)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
    MISSING = None if os.path.exists(CHROMEDRIVER) else "no %s (Debian's chromium-driver)" % CHROMEDRIVER
except ImportError as err:
    MISSING = "no Selenium for Python (Debian's python3-selenium): %s" % err

# Non-white pixels of a drawn canvas, counted in the page.
DRAWN_PIXELS = """
const c = arguments[0];
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (d[i] < 250 || d[i + 1] < 250 || d[i + 2] < 250)) n++;
return n;
"""
# Every resource the page asked for after its own file.
REQUESTS = "return performance.getEntriesByType('resource').map(e => e.name);"


@unittest.skipIf(MISSING, MISSING)
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        options = Options()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=%d,%d" % WINDOW,
                    "--user-data-dir=" + os.path.join(cls.tmp, "profile")):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.shots = os.environ.get("SPARSEFACTOR_SCREENSHOTS", os.path.join(cls.tmp, "screenshots"))
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def open(self, directory, name, *args):
        result = run_script("report", directory, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.driver.get_log("browser")  # drop what an earlier page left
        self.driver.get("file://" + os.path.join(os.path.abspath(directory), "report.html"))
        self.assertEqual(self.driver.execute_script("return document.body.dataset.ready"), "1")
        shot = os.path.join(self.shots, "report-%s.png" % name)
        self.driver.save_screenshot(shot)
        print("\nfirst screen of the %s page: %s" % (name, shot))
        errors = [e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(errors, [])
        self.assertEqual(self.driver.execute_script(REQUESTS), [])  # everything is inside the page

    def assertPicturesDrawn(self, components, shown=None):
        """COMPONENTS cards, and the pictures of those shown (SHOWN of them, all by default) drawn."""
        cards = self.driver.find_elements(By.CSS_SELECTOR, "section.component")
        self.assertEqual(len(cards), components)
        cards = [card for card in cards if card.is_displayed()]
        self.assertEqual(len(cards), components if shown is None else shown)
        for card in cards:
            for canvas in card.find_elements(By.CSS_SELECTOR, "canvas"):
                self.assertGreater(self.driver.execute_script(DRAWN_PIXELS, canvas), 0, card.get_attribute("id"))
            for image in card.find_elements(By.CSS_SELECTOR, "img.heatmap"):
                self.assertGreater(self.driver.execute_script("return arguments[0].naturalWidth", image), 0)
            self.assertTrue(card.find_elements(By.CSS_SELECTOR, "svg rect"))  # the top genes' bars

    def colours_of(self, canvas):
        return self.driver.execute_script(
            "const c = arguments[0]; return Array.from(c.getContext('2d').getImageData(0, 0, c.width, 1).data)"
            ".filter((v, i) => i % 4 < 3).join(',');", canvas)

    def test_the_legend_names_the_samples_of_a_group_left_out(self):
        # one sample's lineage is X, a group too small for the tests: drawn as missing, and said so
        run = fx.run_dir(self.tmp)
        path = fx.annotation_file(self.tmp)
        fx.edit_lines(path, lambda lines: lines[:1] + [re.sub(r'^("[^"]*"),"[BT]"', r'\1,"X"', lines[1])] + lines[2:])
        self.open(run, "run-left-out", "--annotations", path)
        Select(self.driver.find_element(By.ID, "colour-by")).select_by_visible_text("lineage")
        self.assertIn("missing, or left out, fewer than 3 samples: X", self.driver.find_element(By.ID, "legend").text)
        Select(self.driver.find_element(By.ID, "colour-by")).select_by_visible_text("dose")
        legend = self.driver.find_element(By.ID, "legend").text
        self.assertIn("missing", legend)
        self.assertNotIn("left out", legend)

    def test_columns_of_whole_numbers_carry_what_they_may_be(self):
        # a column counting the samples 1..n, beside dose (0-6, codes?): each badge with its column's note
        run = fx.run_dir(self.tmp)
        path = fx.annotation_file(self.tmp)
        fx.edit_lines(path, lambda lines: [lines[0] + ',"number"'] +
                      ["%s,%d" % (line, n + 1) for n, line in enumerate(lines[1:])])
        self.open(run, "run-numbers", "--annotations", path)
        best = self.driver.find_element(By.ID, "best-table")
        badges = {tr.get_attribute("data-annotation"): [(b.text, b.get_attribute("title"))
                                                        for b in tr.find_elements(By.CSS_SELECTOR, "td .badge")]
                  for tr in best.find_elements(By.CSS_SELECTOR, "tbody tr")}
        self.assertEqual({name: [text for text, _ in got] for name, got in badges.items()},
                         {"lineage": [], "dose": ["codes?"], "batch": [], "number": ["sample numbers?"]})
        self.assertIn("every sample a different whole number, 1 to %d" % len(fx.SAMPLE_NAMES), badges["number"][0][1])

    def test_a_run_with_annotations_sorts_and_recolours(self):
        run = fx.run_dir(self.tmp)
        self.open(run, "run-annotated", "--annotations", fx.annotation_file(self.tmp))
        self.assertIn("one run", self.driver.find_element(By.ID, "kind").text)
        self.assertIn("sparsefactor-consensus fits many", self.driver.find_element(By.ID, "one-fit").text)
        self.assertPicturesDrawn(2)
        table = self.driver.find_element(By.ID, "component-table")
        genes_header = [th for th in table.find_elements(By.TAG_NAME, "th") if th.text == "genes"][0]
        first_column = lambda: [tr.find_elements(By.TAG_NAME, "td")[0].text
                                for tr in table.find_elements(By.CSS_SELECTOR, "tbody tr")]
        self.assertEqual(first_column(), ["0", "1"])
        genes_header.click()  # fewest first on a second click: 1 (2 genes), then 0 (8)
        self.assertEqual(first_column(), ["0", "1"])
        genes_header.click()
        self.assertEqual(first_column(), ["1", "0"])
        # from the keyboard: a title takes the focus, Enter sorts the other way again
        genes_header.send_keys(Keys.ENTER)
        self.assertEqual(first_column(), ["0", "1"])
        self.assertEqual(self.driver.execute_script("return document.activeElement.textContent"), "genes")
        strip = self.driver.find_element(By.CSS_SELECTOR, "#component-0 canvas.strip")
        colour_by = Select(self.driver.find_element(By.ID, "colour-by"))
        self.assertEqual(colour_by.first_selected_option.text, "lineage")  # the strongest association's column
        legend = self.driver.find_element(By.ID, "legend").text
        self.assertIn("B", legend)
        self.assertIn("T", legend)
        before = self.colours_of(strip)
        colour_by.select_by_visible_text("batch")
        self.assertNotEqual(self.colours_of(strip), before)
        self.assertIn("b2", self.driver.find_element(By.ID, "legend").text)
        best = self.driver.find_element(By.ID, "best-table")
        self.assertIn("T higher than B", best.find_elements(By.CSS_SELECTOR, "tbody tr")[0].text)
        self.assertEqual(len(best.find_elements(By.CSS_SELECTOR, "tbody tr")), 3)  # lineage, dose, batch
        # lineage (adjusted p 3e-6) is evidence; batch and dose (0.57, 1) are greyed and said not to be
        weak = {tr.get_attribute("data-annotation"): (tr.get_attribute("class"), "not significant" in tr.text)
                for tr in best.find_elements(By.CSS_SELECTOR, "tbody tr")}
        self.assertEqual(weak, {"lineage": ("", False), "dose": ("weak", True), "batch": ("weak", True)})
        # its p values with the 3 digits of associations.tsv (5.1e-07, 3.06e-06), small ones as powers of ten
        # dose, whole numbers 0-6, may be codes of groups: a badge beside it says so, with the column's note
        dose = best.find_element(By.CSS_SELECTOR, "tbody tr[data-annotation=dose]")
        badges = [(b.text, b.get_attribute("title")) for b in dose.find_elements(By.CSS_SELECTOR, "td .badge")]
        self.assertEqual([text for text, _ in badges], ["codes?"])
        self.assertIn("give --categorical dose", badges[0][1])
        lineage = best.find_element(By.CSS_SELECTOR, "tbody tr[data-annotation=lineage]")
        self.assertEqual(lineage.find_elements(By.CSS_SELECTOR, "td .badge"), [])
        self.assertEqual([td.text for td in lineage.find_elements(By.TAG_NAME, "td")][-2:], ["5.1e-7", "3.06e-6"])
        self.driver.find_element(By.CSS_SELECTOR, "#all-associations summary").click()
        every = self.driver.find_element(By.ID, "association-table")
        self.assertEqual(len(every.find_elements(By.CSS_SELECTOR, "tbody tr")), 6)
        Select(self.driver.find_element(By.ID, "association-filter")).select_by_visible_text("dose")
        rows = every.find_elements(By.CSS_SELECTOR, "tbody tr")
        self.assertEqual([r.get_attribute("data-annotation") for r in rows], ["dose", "dose"])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#component-table tr.small")[0]
                         .get_attribute("data-component"), "1")

    def test_a_run_without_annotations(self):
        self.open(fx.run_dir(self.tmp), "run")
        self.assertPicturesDrawn(2)
        # nothing to colour by: no choice of one, the hint instead; the same with no column usable
        self.assertEqual(self.driver.find_elements(By.ID, "colour-by"), [])
        self.assertIn("give --annotations FILE", self.driver.find_element(By.CSS_SELECTOR, ".bar").text)
        path = os.path.join(self.tmp, "constant.csv")
        with open(path, "w") as handle:
            handle.write('"","tissue"\n' + "".join('"%s","blood"\n' % name for name in fx.SAMPLE_NAMES))
        self.open(fx.run_dir(self.tmp), "run-constant", "--annotations", path)
        self.assertEqual(self.driver.find_elements(By.ID, "colour-by"), [])
        self.assertIn("no annotation column can colour the samples", self.driver.find_element(By.CSS_SELECTOR, ".bar").text)

    def test_a_consensus(self):
        self.open(fx.consensus_dir(self.tmp), "consensus", "--annotations", fx.annotation_file(self.tmp))
        self.assertIn("consensus", self.driver.find_element(By.ID, "kind").text)
        self.assertEqual(self.driver.find_elements(By.ID, "one-fit"), [])
        self.assertPicturesDrawn(3, shown=2)  # the unstable one is drawn when it is shown
        headers = [th.text for th in self.driver.find_elements(By.CSS_SELECTOR, "#component-table th")]
        self.assertIn("frequency", headers)
        # component 2 is unstable: hidden until asked for; 3 is borderline: shown, and says so
        rows = lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#component-table tbody tr"))
        card = self.driver.find_element(By.ID, "component-2")
        self.assertEqual((rows(), card.is_displayed()), (2, False))
        borderline = self.driver.find_element(By.ID, "component-3")
        self.assertIn("borderline", [b.text for b in borderline.find_elements(By.CSS_SELECTOR, ".badge")])
        self.assertRegex(borderline.text, r"found in 60% of replicates at 30 genes, [0-9.e-]+ of their variance")
        self.assertIn("show the 1 unstable component too", self.driver.find_element(By.TAG_NAME, "body").text)
        self.driver.find_element(By.ID, "show-unstable").click()
        self.assertEqual((rows(), card.is_displayed()), (3, True))
        # every association of a component that is not stable carries its call
        calls = self.driver.execute_script(
            "return [...document.querySelectorAll('#association-table tbody tr')].map(tr => "
            "[tr.cells[0].querySelector('a').textContent, (tr.cells[0].querySelector('.badge') || {}).textContent])")
        self.assertEqual({c: b for c, b in calls}, {"1": None, "2": "unstable", "3": "borderline"})
        canvas = card.find_element(By.CSS_SELECTOR, "canvas.factor")
        self.assertGreater(self.driver.execute_script("return arguments[0].width", canvas), 100)  # drawn anew
        self.assertPicturesDrawn(3)

    def test_a_gene_is_found_in_the_components_that_hold_it(self):
        self.open(fx.consensus_dir(self.tmp), "consensus-search")
        search = self.driver.find_element(By.ID, "gene-search")
        hits = lambda: self.driver.find_element(By.ID, "gene-hits").text  # noqa: E731
        search.send_keys("g03")  # any case
        self.assertTrue(hits().startswith("G03: component 1 (rank 4 of 8, loading "), hits())
        self.assertIn("component 3 (rank 4 of 8, loading ", hits())
        links = self.driver.find_elements(By.CSS_SELECTOR, "#gene-hits a")
        self.assertEqual([a.get_attribute("href").rsplit("#", 1)[1] for a in links], ["component-1", "component-3"])
        # a gene of the unstable component alone: counted until the unstable components are shown
        search.clear()
        search.send_keys("G21")
        self.assertEqual(hits(), "G21: in no component shown; and 1 unstable component (tick the box to show them)")
        self.driver.find_element(By.ID, "show-unstable").click()
        self.assertTrue(hits().startswith("G21: component 2 (rank 2 of 2, loading -"), hits())
        # no gene of that name: the names that hold it, each a button that finds it
        search.clear()
        search.send_keys("2")
        buttons = self.driver.find_elements(By.CSS_SELECTOR, "#gene-hits button.suggestion")
        self.assertEqual([b.text for b in buttons], ["G02", "G20", "G21"])
        buttons[1].click()
        self.assertTrue(hits().startswith("G20: component 2 (rank 1 of 2"), hits())
        self.assertEqual(search.get_attribute("value"), "G20")
        search.clear()
        search.send_keys("nothing")
        self.assertEqual(hits(), "no component holds a gene of that name")

    def test_a_narrow_window_keeps_the_page_within_it(self):
        # at 800 px the bar wraps: the column titles stick below it, not under it; the panels of a card
        # stand one above the other instead of running past its border; a tip at the right edge flips
        self.driver.set_window_size(800, 900)
        self.addCleanup(self.driver.set_window_size, *WINDOW)
        self.open(fx.consensus_dir(self.tmp), "consensus-narrow", "--annotations", fx.annotation_file(self.tmp))
        page = self.driver.execute_script(
            "const d = document.documentElement, bar = document.querySelector('.bar');"
            "const th = document.querySelector('#component-table th');"
            "return [d.scrollWidth <= d.clientWidth, bar.offsetHeight, parseFloat(getComputedStyle(th).top)];")
        self.assertTrue(page[0], "the page is wider than the window")
        self.assertEqual(page[2], page[1])
        canvas = self.driver.find_element(By.CSS_SELECTOR, "#component-1 canvas.factor")
        self.driver.execute_script("arguments[0].scrollIntoView()", canvas)
        box = self.driver.execute_script("const b = arguments[0].getBoundingClientRect(); return [b.right, b.top];",
                                         canvas)
        self.driver.execute_script(
            "arguments[0].dispatchEvent(new MouseEvent('mousemove', {clientX: arguments[1] - 2, clientY: arguments[2] + 20,"
            " bubbles: true}))", canvas, box[0], box[1])
        tip = self.driver.execute_script(
            "const t = document.getElementById('tip'); return [t.style.display, t.getBoundingClientRect().right,"
            " document.documentElement.clientWidth];")
        self.assertEqual(tip[0], "block")
        self.assertLessEqual(tip[1], tip[2])
        self.assertLess(tip[1], box[0] - 2)  # whole, on the pointer's left: not squeezed against the edge

    def test_k0_says_so(self):
        self.open(fx.run_dir(self.tmp, k0=True), "k0")
        self.assertIn("No components were kept (K = 0)", self.driver.find_element(By.ID, "no-components").text)
        self.assertPicturesDrawn(0)


if __name__ == "__main__":
    unittest.main()
