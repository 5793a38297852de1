// Browser tests of the result viewer: velk-html embeds the golden static, dynamic and empty
// documents and a hostile one, headless Chromium opens each report, and the rendered DOM is
// checked: rule names and match counts, an unfolded match tree with a feature and its
// address, the filter, sample strings shown as text with no script run, no network request.
// The installed page is also opened empty and given a document through its file picker.
// Screenshots of every page (light and dark) are kept in the output directory.
//
// usage: node browser_test.mjs VELK_HTML SOURCE_DIR OUT_DIR
// Exits 77 (skipped) when no Chromium is installed.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { delimiter, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { Browser } from './cdp.mjs';

const [velkHtml, sourceDir, outDir] = process.argv.slice(2).map((a) => a && resolve(a));
if (!velkHtml || !sourceDir || !outDir) {
  console.error('usage: node browser_test.mjs VELK_HTML SOURCE_DIR OUT_DIR');
  process.exit(2);
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH || '').split(delimiter)) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  return null;
}
const chromium = process.env.VELK_CHROMIUM || findChromium();
if (!chromium) {
  console.log('skipped: no chromium found (scripts/setup.sh installs it)');
  process.exit(77);
}

mkdirSync(outDir, { recursive: true });
const data = (...p) => join(sourceDir, 'tests', 'data', ...p);
let failures = 0;
function check(ok, what, detail = '') {
  if (ok) return;
  failures++;
  console.error(`FAIL: ${what}${detail ? '\n  ' + detail : ''}`);
}
function equal(actual, expected, what) {
  check(JSON.stringify(actual) === JSON.stringify(expected), what,
    `expected ${JSON.stringify(expected)}\n  actual   ${JSON.stringify(actual)}`);
}

// The rules the viewer lists (all but subscope rules) with their match counts, by name.
function expectedRules(doc) {
  const out = {};
  for (const [name, r] of Object.entries(doc.rules)) if (!r.meta.is_subscope_rule) out[name] = r.matches.length;
  return out;
}

function report(name, documentPath) {
  const out = join(outDir, `${name}.html`);
  execFileSync(velkHtml, [documentPath, out], { stdio: ['ignore', 'inherit', 'inherit'] });
  return out;
}

// Facts about the page's DOM, gathered in the page.
const LISTED_RULES = `Object.fromEntries([...document.querySelectorAll('details.rule')].map((d) =>
  [d.dataset.rule, d.querySelector('.badge.count').textContent]))`;
const VISIBLE_RULES = `[...document.querySelectorAll('details.rule')].filter((d) => d.offsetParent !== null).map((d) => d.dataset.rule).sort()`;
// Sorted by name, with the count as the page words it.
const counted = (rules) => Object.fromEntries(Object.entries(rules).sort()
  .map(([k, n]) => [k, n === 1 ? '1 match' : `${n} matches`]));
const sortedEntries = (listed) => Object.fromEntries(Object.entries(listed).sort());

// Unfolds a rule and its first match (or every match) and returns the text of its body.
const unfold = (rule, all = false) => `(async () => {
  const d = [...document.querySelectorAll('details.rule')].find((x) => x.dataset.rule === ${JSON.stringify(rule)});
  d.open = true;
  await new Promise((r) => setTimeout(r, 50));
  const matches = [...d.querySelectorAll('details.match')];
  for (const m of ${all} ? matches : matches.slice(0, 1)) m.open = true;
  await new Promise((r) => setTimeout(r, 50));
  return d.innerText;
})()`;

async function setFilter(page, text) {
  await page.eval(`(() => { const f = document.getElementById('filter'); f.value = ${JSON.stringify(text)};
    f.dispatchEvent(new Event('input')); })()`);
  await page.waitFor(`document.documentElement.dataset.filter === ${JSON.stringify(text.toLowerCase())}`);
  return page.eval(VISIBLE_RULES);
}

async function screenshots(page, name) {
  writeFileSync(join(outDir, `${name}.png`), await page.screenshot());
  await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'dark' }] });
  writeFileSync(join(outDir, `${name}-dark.png`), await page.screenshot());
  await page.send('Emulation.setEmulatedMedia', { features: [] });
}

async function openReport(browser, file) {
  const page = await browser.newPage();
  await page.open(pathToFileURL(file).href);
  await page.waitFor(`['ready', 'error'].includes(document.documentElement.dataset.state)`);
  return page;
}

// The report of a document, opened, with the rule names and counts checked.
async function openDocument(browser, name, docPath) {
  const doc = JSON.parse(readFileSync(docPath, 'utf8'));
  const file = report(name, docPath);
  const page = await openReport(browser, file);
  equal(await page.eval('document.documentElement.dataset.state'), 'ready', `${name}: page ready`);
  equal(sortedEntries(await page.eval(LISTED_RULES)), counted(expectedRules(doc)), `${name}: rule names and counts`);
  return { doc, file, page };
}

// Nothing but the page itself may be requested (the icon is a data: URL).
function checkQuiet(page, name, file) {
  const url = pathToFileURL(file).href;
  const others = page.requests.filter((u) => u !== url && !u.startsWith('data:'));
  equal(others, [], `${name}: requests besides the page`);
  equal(page.problems, [], `${name}: console errors, exceptions or policy violations`);
}

const browser = await Browser.launch(chromium);
try {
  console.log(`static document (${Math.round(performance.now())} ms)`);
  // Static document.
  {
    const { doc, file, page } = await openDocument(browser, 'static', data('golden', 'render_static.json'));
    equal(await page.eval(`[...document.querySelectorAll('details.rule')].map((d) => d.dataset.rule)`),
      ['parse PE header', 'contain obfuscated stackstrings', 'send data on socket', 'create TCP socket', 'linked against ZLIB',
        'reference Foo configuration'], 'static: rules in namespace-then-name order');
    const meta = await page.eval(`document.getElementById('metadata').innerText`);
    check(meta.includes(doc.meta.sample.sha256) && meta.includes('base address\t0x400000'), 'static: metadata', meta);
    const attack = await page.eval(`[...document.querySelectorAll('#attack a')].map((a) => [a.textContent, a.href])`);
    check(attack.some(([t, h]) => t === 'T1059.003' && h === 'https://attack.mitre.org/techniques/T1059/003/'),
      'static: ATT&CK link', JSON.stringify(attack));
    const mbc = await page.eval(`[...document.querySelectorAll('#mbc a')].map((a) => a.href)`);
    check(mbc.includes('https://github.com/MBCProject/mbc-markdown/blob/main/micro-behaviors/communication/socket-communication.md'),
      'static: MBC link', JSON.stringify(mbc));

    const tree = await page.eval(unfold('create TCP socket'));
    for (const line of ['function @ 0x401000', 'api: ws2_32.socket @ 0x401020', 'number: 0x6 = IPPROTO_TCP @ 0x401018',
      'number: 0x1 = SOCK_STREAM @ 0x401016', 'not: = not the wide API', 'api: ws2_32.WSASocketW', 'mnemonic: call @ 0x401020'])
      check(tree.includes(line), `static: the unfolded tree shows "${line}"`, tree);
    check(!tree.includes('SOCK_DGRAM'), 'static: an optional with no matching child is hidden', tree);
    const blocks = await page.eval(unfold('contain obfuscated stackstrings'));
    check(blocks.includes('basic block @ 0x401010 in function 0x401000'), 'static: basic block in its function', blocks);
    const file_scope = await page.eval(unfold('reference Foo configuration'));
    for (const line of ['- "FOO22" @ file+0x200, file+0x300', 'count(mnemonic(xor)): 2 or more @ 0x401002, 0x401005',
      'count(string("a\\tb" = tabbed)): between 2 and 5 = few @ file+0x40, file+0x50'])
      check(file_scope.includes(line), `static: file-scope tree shows ${line}`, file_scope);
    const many = await page.eval(unfold('send data on socket'));
    check(many.includes('api: ws2_32.send @ 0x401030, 0x401035, 0x401040, 0x401050, and 2 more...'), 'static: four locations and the rest', many);
    check(many.includes('match: contain obfuscated stackstrings @ 0x401010') && many.includes('characteristic: stack string @ 0x401010'),
      'static: a rule reference with the referenced match below it', many);

    equal(await setFilter(page, 'T1071'), ['create TCP socket'], 'static: filter by ATT&CK id');
    equal(await setFilter(page, 'c0001.011'), ['create TCP socket'], 'static: filter by MBC id');
    equal(await setFilter(page, 'communication/socket'), ['create TCP socket', 'send data on socket'], 'static: filter by namespace');
    equal(await setFilter(page, 'ZLIB'), ['linked against ZLIB'], 'static: filter by rule name');
    equal(await setFilter(page, 'no such rule'), [], 'static: filter with no match');
    equal(await page.eval(`document.getElementById('shown-count').textContent`), '(0 of 6 rules)', 'static: filter count');
    await setFilter(page, '');

    // Keyboard: "/" goes to the filter, Escape clears it, Enter unfolds a focused rule.
    const key = async (k, code, text) => {
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: k, code, text, windowsVirtualKeyCode: k === 'Enter' ? 13 : k === 'Escape' ? 27 : 191 });
      await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, code, windowsVirtualKeyCode: k === 'Enter' ? 13 : k === 'Escape' ? 27 : 191 });
    };
    await page.eval(`document.activeElement.blur()`);
    await key('/', 'Slash', '/');
    equal(await page.eval(`document.activeElement.id`), 'filter', 'keyboard: / focuses the filter');
    await page.eval(`document.getElementById('filter').value = 'zlib'`);
    await key('Escape', 'Escape');
    equal(await page.eval(`document.getElementById('filter').value`), '', 'keyboard: Escape clears the filter');
    await page.eval(`document.querySelector('details.rule[data-rule="parse PE header"] > summary').focus()`);
    await key('Enter', 'Enter', '\r');
    await page.waitFor(`document.querySelector('details.rule[data-rule="parse PE header"]').open`);
    await screenshots(page, 'static');
    checkQuiet(page, 'static', file);
  }

  // Addresses past 2^53 (a 64-bit kernel address) are shown exactly.
  {
    const text = readFileSync(data('golden', 'render_static.json'), 'utf8').replaceAll('"value":4198432', '"value":18446735277620727840');
    const docPath = join(outDir, 'static-64.json');
    writeFileSync(docPath, text);
    const file = report('static-64', docPath);
    const page = await openReport(browser, file);
    const tree = await page.eval(unfold('create TCP socket'));
    check(tree.includes('api: ws2_32.socket @ 0xFFFFF80000401020'), 'static: a 64-bit address', tree);
    checkQuiet(page, 'static-64', file);
  }

  console.log(`dynamic document (${Math.round(performance.now())} ms)`);
  // Dynamic document.
  {
    const { doc, file, page } = await openDocument(browser, 'dynamic', data('golden', 'render_dynamic.json'));
    const calls = await page.eval(unfold('write file', true));
    for (const line of ['call @ a.exe{pid:1234,tid:5,call:7}', '  lpFileName=x.txt,', ') -> 0x20', 'call @ a.exe{pid:1234,tid:5,call:9}'])
      check(calls.includes(line), `dynamic: call match shows "${line}"`, calls);
    const thread = await page.eval(unfold('run in thread'));
    check(thread.includes('thread @ a.exe{pid:1234,tid:5}') && thread.includes('api: CreateFileW @ a.exe{pid:1234,tid:5,call:7}') &&
      thread.includes('and 2 more...'), 'dynamic: a feature at a call', thread);
    const process = await page.eval(unfold('check for time delay', true));
    check(process.includes('process @ process{pid:2000}') && process.includes('count(api(kernel32.Sleep)): 3 or more @ process{pid:2000}'),
      'dynamic: a process without a name', process);
    const processes = await page.eval(`(async () => {
      const p = document.querySelector('#processes details'); p.open = true;
      await new Promise((r) => setTimeout(r, 50));
      p.querySelector('details').open = true;
      await new Promise((r) => setTimeout(r, 50));
      return document.getElementById('processes').innerText; })()`);
    for (const line of ['a.exe{pid:1234}', 'thread 5', 'GetTickCount() -> 5', 'WriteFile(hFile=0x20, nBytes=3) -> 1', 'write file'])
      check(processes.includes(line), `dynamic: processes show "${line}"`, processes);
    await screenshots(page, 'dynamic');
    checkQuiet(page, 'dynamic', file);
  }

  console.log(`empty documents (${Math.round(performance.now())} ms)`);
  // A document with one library rule, and one with no rule at all.
  {
    const { doc, file, page } = await openDocument(browser, 'empty', data('golden', 'render_empty.json'));
    equal(await page.eval(`!!document.getElementById('attack')`), false, 'empty: no ATT&CK table');
    await screenshots(page, 'empty');
    checkQuiet(page, 'empty', file);

    doc.rules = {};
    const none = join(outDir, 'no-rules.json');
    writeFileSync(none, JSON.stringify(doc));
    const noneFile = report('no-rules', none);
    const page2 = await openReport(browser, noneFile);
    check((await page2.eval(`document.getElementById('capabilities').innerText`)).includes('no capabilities found'), 'no rules: the empty text');
    checkQuiet(page2, 'no rules', noneFile);
  }

  console.log(`hostile document (${Math.round(performance.now())} ms)`);
  // Markup and script in a document's strings are shown as text, and none of it runs.
  {
    const { doc, file, page } = await openDocument(browser, 'hostile', data('viewer', 'hostile.json'));
    const name = Object.keys(doc.rules).find((n) => n.startsWith('<script>'));
    const body = await page.eval(unfold(name, true)) + await page.eval(unfold('run in thread'));
    await page.eval(`(async () => { for (const s of document.querySelectorAll('details.source')) s.open = true;
      await new Promise((r) => setTimeout(r, 50)); })()`);
    const text = await page.eval('document.body.innerText');
    for (const s of [name, doc.rules[name].meta.namespace, doc.meta.sample.path, doc.rules[name].source.trim(),
      "lpFileName=</script><script>window.__pwned='close'</script><!--,", 'api: "><img src=x onerror="window.__pwned=\'img\'">'])
      check(text.includes(s) || body.includes(s), `hostile: shown as text: ${s}`);
    equal(await page.eval('typeof window.__pwned'), 'undefined', 'hostile: no injected script ran');
    equal(await page.eval(`document.querySelectorAll('img').length`), 0, 'hostile: no injected element');
    equal(await page.eval(`document.querySelectorAll('script').length`), 2, 'hostile: only the page\'s own scripts');
    await screenshots(page, 'hostile');
    checkQuiet(page, 'hostile', file);
  }

  console.log(`file picker (${Math.round(performance.now())} ms)`);
  // The installed page, empty, given a document through its file picker.
  {
    const file = join(sourceDir, 'viewer', 'index.html');
    const p = await browser.newPage();
    await p.open(pathToFileURL(file).href);
    await p.waitFor(`document.documentElement.dataset.state === 'empty'`);
    await screenshots(p, 'picker-empty');
    const { root } = await p.send('DOM.getDocument');
    const { nodeId } = await p.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file-input' });
    await p.send('DOM.setFileInputFiles', { nodeId, files: [data('golden', 'render_static.json')] });
    await p.waitFor(`document.documentElement.dataset.state === 'ready'`);
    equal(await p.eval(`document.getElementById('doc-name').textContent`), 'render_static.json', 'picker: document opened');
    check((await p.eval(`document.querySelectorAll('details.rule').length`)) === 6, 'picker: rules listed');

    // A document dropped on the page replaces the one shown.
    const dropped = JSON.stringify(readFileSync(data('golden', 'render_dynamic.json'), 'utf8'));
    await p.eval(`(() => { const t = new DataTransfer(); t.items.add(new File([${dropped}], 'dropped.json'));
      document.documentElement.dataset.state = 'loading';
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: t, bubbles: true, cancelable: true })); })()`);
    await p.waitFor(`document.documentElement.dataset.state === 'ready'`);
    equal(await p.eval(`document.getElementById('doc-name').textContent`), 'dropped.json', 'drop: document opened');
    check((await p.eval(`document.getElementById('processes').innerText`)).includes('a.exe{pid:1234}'), 'drop: processes shown');

    // Text that is not a result document gets a message.
    await p.eval(`(() => { const t = new DataTransfer(); t.items.add(new File(['{"meta": 1}'], 'bad.json'));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: t, bubbles: true, cancelable: true })); })()`);
    await p.waitFor(`document.documentElement.dataset.state === 'error'`);
    equal(await p.eval(`document.getElementById('message').textContent`),
      'Cannot show bad.json: not a velk result document: no "meta" object', 'drop: a text that is not a document');
    checkQuiet(p, 'picker', file);
  }
} finally {
  await browser.close();
}

if (failures) {
  console.error(`${failures} check(s) failed; pages and screenshots in ${outDir}`);
  process.exit(1);
}
console.log(`viewer browser tests passed; pages and screenshots in ${outDir}`);
