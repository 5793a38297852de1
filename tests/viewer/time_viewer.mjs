// Times the viewer on a report of velk-html in headless Chromium: how long until the page is
// usable (the document parsed and the capability list shown), and how long the first
// unfolding of the rule with the most matches, of its first match, and a filter take.
//
// usage: node time_viewer.mjs REPORT.html|DOCUMENT.json [RUNS]
// A .json document is given to the page viewer/index.html through its file picker instead.
// (scripts/make_large_result_document.py makes a large document to embed.)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pathToFileURL } from 'node:url';
import { Browser } from './cdp.mjs';

const [file, runsText] = process.argv.slice(2);
if (!file) {
  console.error('usage: node time_viewer.mjs REPORT.html [RUNS]');
  process.exit(2);
}
const runs = Number(runsText || 3);
const viewerPage = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'viewer', 'index.html');
const browser = await Browser.launch(process.env.VELK_CHROMIUM || 'chromium');
try {
  for (let run = 1; run <= runs; run++) {
    const page = await browser.newPage();
    let picked = '';
    if (file.endsWith('.json')) {
      // A document given to the installed page through its file picker.
      await page.open(pathToFileURL(resolve(viewerPage)).href);
      await page.waitFor(`document.documentElement.dataset.state === 'empty'`);
      const { root } = await page.send('DOM.getDocument');
      const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file-input' });
      const t = Date.now();
      await page.send('DOM.setFileInputFiles', { nodeId, files: [resolve(file)] });
      await page.waitFor(`document.documentElement.dataset.state === 'ready'`, 300000);
      picked = `picked file shown after ${Date.now() - t} ms; `;
    } else {
      await page.open(pathToFileURL(resolve(file)).href);
      await page.waitFor(`document.documentElement.dataset.state === 'ready'`, 300000);
    }
    const ready = await page.eval(`({ ready: +document.documentElement.dataset.readyMs,
      render: +document.documentElement.dataset.renderMs, parse: +document.documentElement.dataset.parseMs,
      nav: Math.round(performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd) })`);
    const unfold = await page.eval(`(async () => {
      const rules = [...document.querySelectorAll('details.rule')];
      const most = rules.reduce((a, b) => (parseInt(b.querySelector('.badge.count').textContent) >
        parseInt(a.querySelector('.badge.count').textContent) ? b : a));
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      let t = performance.now();
      most.open = true;
      await frame();
      const rule = performance.now() - t;
      t = performance.now();
      most.querySelector('details.match').open = true;
      await frame();
      const match = performance.now() - t;
      const f = document.getElementById('filter');
      t = performance.now();
      f.value = 'T1129';
      f.dispatchEvent(new Event('input'));
      while (document.documentElement.dataset.filter !== 't1129') await new Promise((r) => setTimeout(r, 5));
      await frame();
      const filter = performance.now() - t - 120;  // less the input's debounce
      return { rule: Math.round(rule), match: Math.round(match), filter: Math.round(filter),
        matches: most.querySelector('.badge.count').textContent, nodes: document.getElementsByTagName('*').length };
    })()`);
    console.log(`run ${run}: ${picked}usable after ${ready.ready} ms (parse ${ready.parse} ms, parse and first render ${ready.render} ms; ` +
      `DOMContentLoaded ${ready.nav} ms); unfolding the rule of ${unfold.matches}: ${unfold.rule} ms, ` +
      `its first match: ${unfold.match} ms; filter: ${unfold.filter} ms; ${unfold.nodes} elements`);
    await page.send('Page.close');
  }
} finally {
  await browser.close();
}
