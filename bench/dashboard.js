// The dashboard as Chromium sees it, against a running server: bytes on the wire for the
// first load after login, a reload and an hour with the page open; axe-core findings,
// small tap targets, sideways scrolling and overlapping axis labels; with --demo, whether
// every sensor of the demo shows on the overview and takes a settings save.
// usage: node bench/dashboard.js BASE USER PASSWORD [--minutes N] [--demo]
'use strict';
const { chromium } = require('playwright-core');
const m = require('../tests/e2e/measures');

const [base, user, password] = process.argv.slice(2, 5);
const minutesAt = process.argv.indexOf('--minutes');
const minutes = minutesAt > 0 ? Number(process.argv[minutesAt + 1]) : 2;
const demo = process.argv.includes('--demo');

// Bytes received by the page (headers and bodies as sent, compressed or not).
async function wireCounter(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const counter = { bytes: 0, reset() { this.bytes = 0; } };
  cdp.on('Network.loadingFinished', (e) => { counter.bytes += e.encodedDataLength; });
  return counter;
}

async function login(page) {
  await page.goto(base + '/login');
  await page.fill('#username', user);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForSelector('#overviewContent .sensor-card');
  await page.waitForLoadState('networkidle');
}

async function openFirstSensor(page) {
  await page.click('#sensorTabs .tab >> nth=0');
  await page.waitForFunction(() => window.Chart && Chart.getChart('realtimeChart')?.data.labels.length > 0);
  await page.waitForLoadState('networkidle');
}

const kb = (bytes) => (bytes / 1024).toFixed(1);
const mbPerHour = (bytes) => (bytes * (60 / minutes) / 1e6).toFixed(2);

async function wireFigures(browser) {
  const page = await browser.newPage({ viewport: m.DESKTOP });
  await page.goto(base + '/login');
  const wire = await wireCounter(page);
  await login(page);
  const firstLoad = wire.bytes;
  wire.reset();
  await openFirstSensor(page);
  const sensorView = wire.bytes;
  wire.reset();
  await page.reload();
  await page.waitForSelector('#overviewContent .sensor-card');
  await page.waitForLoadState('networkidle');
  const reload = wire.bytes;
  wire.reset();
  await page.waitForTimeout(minutes * 60000);
  const overviewHour = wire.bytes;
  await openFirstSensor(page);
  wire.reset();
  await page.waitForTimeout(minutes * 60000);
  const sensorHour = wire.bytes;
  await page.close();
  return [
    ['first load after login, overview (KB)', '593', kb(firstLoad)],
    ['then a sensor\'s detail view (KB)', '-', kb(sensorView)],
    ['reload (KB)', '593', kb(reload)],
    [`open dashboard, overview (MB/hour, over ${minutes} min)`, '-', mbPerHour(overviewHour)],
    [`open dashboard, detail view (MB/hour, over ${minutes} min)`, '105', mbPerHour(sensorHour)],
  ];
}

async function pageFigures(browser) {
  const rows = [];
  for (const [size, viewport] of [['desktop', m.DESKTOP], ['phone', m.PHONE]]) {
    const page = await browser.newPage({ viewport });
    const findings = {};
    const small = {};
    const overflow = {};
    const views = [
      ['login', () => page.goto(base + '/login')],
      ['overview', () => login(page)],
      ['detail', async () => {
        await openFirstSensor(page);
        await page.waitForFunction(() => Chart.getChart('historyChart')?.data.labels.length > 0);
        await page.waitForTimeout(500);
      }],
      ['settings dialog', async () => {
        await page.click('#sensorSettingsBtn');
        await page.waitForSelector('#settingsModal', { state: 'visible' });
      }],
    ];
    let overlaps = 0;
    for (const [name, show] of views) {
      await show();
      const found = await m.axeFindings(page);
      for (const f of found) console.error(`${size} ${name}: ${f.id} (${f.impact}) at ${f.targets.join(', ')}`);
      findings[name] = found.length;
      small[name] = (await m.smallTargets(page)).length;
      overflow[name] = await m.sidewaysOverflow(page);
      if (name === 'detail') {
        for (const chart of ['realtimeChart', 'historyChart']) overlaps += (await m.overlappingLabels(page, chart)).length;
      }
    }
    const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
    rows.push([`${size}: axe serious/critical findings, 4 views`, '-', String(sum(findings))]);
    if (size === 'phone') {
      rows.push(['phone: tap targets under 44 px, 4 views', '26-31 px ones', String(sum(small))]);
      rows.push(['phone: overlapping axis labels, 2 charts', 'yes', String(overlaps)]);
      rows.push(['phone: sideways overflow, overview (px)', '-', String(overflow.overview)]);
    }
    await page.close();
  }
  return rows;
}

async function demoFigures(browser) {
  const page = await browser.newPage({ viewport: m.DESKTOP });
  await login(page);
  const shown = await page.$$eval('#overviewContent .sensor-card .card-name', (names) => names.map((n) => n.textContent));
  const gateways = await page.$$eval('#gatewaySelector option', (options) => options.map((o) => o.value));
  let settable = 0;
  for (const gateway of gateways) {
    await page.selectOption('#gatewaySelector', gateway);
    const tabs = page.locator('#sensorTabs .tab');
    for (let i = 0; i < await tabs.count(); i++) {
      await tabs.nth(i).click();
      await page.click('#sensorSettingsBtn');
      await page.waitForSelector('#settingsModal', { state: 'visible' });
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/sensor-config')),
        page.click('#settingsForm button[type=submit]'),
      ]);
      if (answer.status() === 200) settable++;
      await page.waitForSelector('#settingsModal', { state: 'hidden', timeout: 2000 }).catch(() => page.keyboard.press('Escape'));
    }
  }
  await page.close();
  return [
    ['demo: sensors on the overview', '2 of 5 per gateway view', `${shown.length} of 5 (${shown.join(', ')})`],
    ['demo: sensors whose settings save', '2 of 5', `${settable} of 5`],
  ];
}

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  try {
    const rows = demo ? await demoFigures(browser) : [...await wireFigures(browser), ...await pageFigures(browser)];
    const width = Math.max(...rows.map((r) => r[0].length));
    console.log(`${'figure'.padEnd(width)}  ${'before'.padEnd(24)}  now`);
    for (const [name, before, now] of rows) console.log(`${name.padEnd(width)}  ${before.padEnd(24)}  ${now}`);
  } finally {
    await browser.close();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
