'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

// Two servers: one whose credentials are outside ASCII, one with colons in the password.
const SERVERS = {
  unicode: { username: '管理员', password: 'pässwörd密码' },
  colon: { username: 'admin', password: 'pa:ss:wd' },
};

let browser;
const servers = {};

before(async () => {
  browser = await s.launchBrowser();
  for (const [name, auth] of Object.entries(SERVERS)) {
    const deadPort = await s.freePort();
    servers[name] = await s.startServer({
      auth,
      gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '网关', [s.sensorEntry(1, '传感器')])],
    });
  }
});

after(async () => {
  for (const server of Object.values(servers)) await server.stop();
  if (browser) await browser.close();
});

async function openLogin(server) {
  const page = await s.newPage(browser);
  await page.goto('about:blank');
  await page.goto(server.base + '/login');
  return page;
}

async function submit(page, username, password) {
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
}

const storedToken = (page) => page.evaluate(() => localStorage.getItem('authToken'));

test('the login page shows its form, texts and the configured footer', async () => {
  const page = await openLogin(servers.colon);
  assert.equal(await page.title(), '登录 - 温湿度监控');
  assert.equal(await page.textContent('h1'), '温湿度监控系统');
  assert.equal(await page.getAttribute('#username', 'placeholder'), '用户名');
  assert.equal(await page.getAttribute('#password', 'placeholder'), '密码');
  assert.equal(await page.getAttribute('#password', 'type'), 'password');
  assert.equal(await page.textContent('button[type=submit]'), '登 录');
  assert.equal(await page.textContent('#errorMsg'), '');
  assert.equal(await page.locator('#e2eFooter').count(), 1);
  await page.context().close();
});

// The messages of pageErrors once `count` have come: the browser reports a violation
// of the policy a moment after it refuses.
async function pageErrorsOnceThere(page, count) {
  await s.until(() => page.pageErrors.length >= count, () => page.pageErrors.map((err) => err.message).join('\n'));
  return page.pageErrors.map((err) => err.message);
}

test('the login page and the dashboard run under the Content-Security-Policy, which refuses inline code', async () => {
  const server = servers.colon;
  const page = await s.newPage(browser);
  const response = await page.goto(server.base + '/login');
  assert.match(response.headers()['content-security-policy'], /(^|; )script-src 'self'; style-src 'self'(;|$)/);
  // Styled by its own stylesheet.
  assert.equal(await page.$eval('.login-card', (e) => getComputedStyle(e).width), '300px');
  await submit(page, 'admin', 'pa:ss:wd');
  await page.waitForURL(server.base + '/');
  await page.waitForSelector('#overviewContent .overview-summary');
  assert.equal(await page.$eval('body', (e) => getComputedStyle(e).backgroundColor), 'rgb(240, 242, 245)');
  assert.deepEqual(page.pageErrors, []);

  // A fragment slipped into the page with an inline style and an inline script: the
  // browser applies and runs neither, and reports both where the checks above look.
  await page.evaluate(() => {
    const holder = document.createElement('div');
    holder.innerHTML = '<span id="slipped" style="color: rgb(255, 0, 0)">x</span>';
    document.body.append(holder);
    const script = document.createElement('script');
    script.textContent = 'window.slippedRan = true;';
    document.body.append(script);
  });
  const reported = await pageErrorsOnceThere(page, 2);
  assert.ok(reported.some((m) => /^Content-Security-Policy: style-src-attr refused inline/.test(m)), reported.join('\n'));
  assert.ok(reported.some((m) => /^Content-Security-Policy: script-src-elem refused inline/.test(m)), reported.join('\n'));
  assert.notEqual(await page.$eval('#slipped', (e) => getComputedStyle(e).color), 'rgb(255, 0, 0)');
  assert.equal(await page.evaluate(() => window.slippedRan), undefined);
  await page.context().close();
});

const SUCCESSES = [
  { name: 'non-ASCII user name and password, sent as UTF-8', server: 'unicode', typed: ['管理员', 'pässwörd密码'] },
  { name: 'spaces around both values are trimmed', server: 'unicode', typed: ['  管理员 ', '\tpässwörd密码  '] },
  { name: 'colons in the password are kept', server: 'colon', typed: ['admin', 'pa:ss:wd'] },
];

for (const c of SUCCESSES) {
  test(`login succeeds: ${c.name}`, async () => {
    const server = servers[c.server];
    const { username, password } = SERVERS[c.server];
    const page = await openLogin(server);
    await page.evaluate(() => localStorage.setItem('authToken', 'old'));
    await submit(page, ...c.typed);
    await page.waitForURL(server.base + '/');
    assert.equal(await storedToken(page), s.basicToken(username, password));
    // The login page was replaced in the history: going back skips it.
    await page.goBack();
    assert.equal(page.url(), 'about:blank');
    await page.context().close();
  });
}

test('a wrong password shows the message and stores nothing', async () => {
  const page = await openLogin(servers.colon);
  const probe = s.requestFrom(page, '/api/servers', () => submit(page, 'admin', 'pa:ss'));
  const request = await probe;
  assert.equal(request.headers().authorization, 'Basic ' + s.basicToken('admin', 'pa:ss'));
  await page.waitForFunction(() => document.getElementById('errorMsg').textContent !== '');
  assert.equal(await page.textContent('#errorMsg'), '用户名或密码错误');
  assert.equal(await storedToken(page), null);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.inputValue('#username'), 'admin');
  await page.context().close();
});

test('a failed request shows the network message and stores nothing', async () => {
  const page = await openLogin(servers.colon);
  await page.route('**/api/servers', (route) => route.abort('failed'));
  await submit(page, 'admin', 'pa:ss:wd');
  await page.waitForFunction(() => document.getElementById('errorMsg').textContent !== '');
  assert.equal(await page.textContent('#errorMsg'), '网络错误，请稍后重试');
  assert.equal(await storedToken(page), null);
  await page.context().close();
});

test('the message stays until the next answer replaces it', async () => {
  const page = await openLogin(servers.colon);
  await submit(page, 'admin', 'wrong');
  await page.waitForFunction(() => document.getElementById('errorMsg').textContent === '用户名或密码错误');
  await page.route('**/api/servers', (route) => route.abort('failed'));
  await submit(page, 'admin', 'wrong');
  await page.waitForFunction(() => document.getElementById('errorMsg').textContent === '网络错误，请稍后重试');
  await page.context().close();
});
