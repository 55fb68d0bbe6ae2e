'use strict';
// Personal logins in the dashboard: who is logged in, the controls of each role,
// a change of one's own password, and the login page while logins are paused.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let browser;
let server;
const ACCOUNTS = { vera: 'viewer', otto: 'operator', ada: 'admin' };
const passwordOf = (name) => name + '-password';

before(async () => {
  browser = await s.launchBrowser();
  const deadPort = await s.freePort();
  server = await s.startServer({ gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '网关', [s.sensorEntry(1, '冷库')])] });
  for (const [name, role] of Object.entries(ACCOUNTS)) await server.put('/api/users', { name, role, password: passwordOf(name) });
});

after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

const visible = (page, selector) => page.locator(selector).isVisible();

test('each role sees who is logged in and only the controls it may use', async () => {
  const expected = {
    vera: { who: '👤 vera（查看者）', settings: false, rename: false, silence: false, admin: false },
    otto: { who: '👤 otto（操作员）', settings: false, rename: false, silence: true, admin: false },
    ada: { who: '👤 ada（管理员）', settings: true, rename: true, silence: true, admin: true },
  };
  for (const [name, want] of Object.entries(expected)) {
    const page = await s.openDashboard(browser, server, { token: s.basicToken(name, passwordOf(name)) });
    await page.waitForFunction((text) => document.getElementById('whoAmI').textContent === text, want.who);
    assert.equal(await visible(page, '#sensorSettingsBtn'), want.settings, name + ' settings');
    assert.equal(await visible(page, '#editGatewayBtn'), want.rename, name + ' rename');
    assert.equal(await visible(page, '#silenceBtn'), want.silence, name + ' silence');
    assert.equal(await visible(page, '#passwordBtn'), true, name + ' password');
    assert.equal(await visible(page, '#accountsBtn'), want.admin, name + ' accounts');
    assert.equal(await visible(page, '#auditBtn'), want.admin, name + ' audit');
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
  }
});

test('a login changes its own password and goes on with the new one', async () => {
  const page = await s.openDashboard(browser, server, { token: s.basicToken('vera', passwordOf('vera')) });
  await page.waitForFunction(() => document.getElementById('whoAmI').textContent !== '');
  await page.click('#passwordBtn');
  await page.fill('#oldPassword', 'not it');
  await page.fill('#newPassword', 'a new password');
  await page.fill('#repeatPassword', 'a new password');
  await page.click('#passwordForm button[type=submit]');
  await page.waitForFunction(() => document.getElementById('passwordError').textContent.includes('原密码不正确'));
  assert.equal(await page.getAttribute('#oldPassword', 'aria-invalid'), 'true');

  await page.fill('#oldPassword', passwordOf('vera'));
  await page.fill('#repeatPassword', 'another');
  await page.click('#passwordForm button[type=submit]');
  await page.waitForFunction(() => document.getElementById('passwordError').textContent === '两次输入的新密码不同');

  await page.fill('#repeatPassword', 'a new password');
  await page.click('#passwordForm button[type=submit]');
  await page.waitForFunction(() => window.shownNotices.some((text) => text.includes('密码已修改')));
  assert.equal(await page.evaluate(() => localStorage.getItem('authToken')), s.basicToken('vera', 'a new password'));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('whoAmI').textContent === '👤 vera（查看者）');
  assert.equal(new URL(page.url()).pathname, '/');
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('an administrator adds, changes and removes an account, and reads the audit trail', async () => {
  const page = await s.openDashboard(browser, server, { token: s.basicToken('ada', passwordOf('ada')) });
  await page.waitForFunction(() => document.body.classList.contains('role-admin'));
  await page.click('#accountsBtn');
  await page.waitForFunction(() => document.querySelectorAll('#accountList li').length === 4);
  assert.deepEqual(await s.textsOf(page, '#accountList .account-name'), ['admin', 'vera', 'otto', 'ada']);

  await page.fill('#accountName', 'nina');
  await page.selectOption('#accountRole', 'operator');
  await page.fill('#accountPassword', 'short');
  await page.click('#accountForm button[type=submit]');
  await page.waitForFunction(() => document.getElementById('accountError').textContent.includes('至少需要 8 个字符'));
  await page.fill('#accountPassword', 'nina-password');
  await page.click('#accountForm button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#accountList li').length === 5);
  assert.equal((await server.api('/api/users')).users[4].role, 'operator');

  await page.selectOption('select[aria-label="nina 的角色"]', 'viewer');
  await page.waitForFunction(() => window.shownNotices.some((text) => text.includes('nina 的角色已改为 查看者')));
  assert.equal((await server.api('/api/users')).users[4].role, 'viewer');
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('button[aria-label="删除 nina"]');
  await page.waitForFunction(() => document.querySelectorAll('#accountList li').length === 4);
  await page.keyboard.press('Escape');

  await page.click('#auditBtn');
  await page.waitForFunction(() => document.getElementById('auditVerification').textContent.startsWith('✅ 记录校验通过'));
  const actions = await s.textsOf(page, '#auditRows td:nth-child(3)');
  assert.equal(actions.filter((a) => a === '新增账户').length, 4, 'vera, otto, ada and nina');
  assert.ok(actions.includes('删除账户'));
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('the login page says when logins from this address are paused', async () => {
  const deadPort = await s.freePort();
  const own = await s.startServer({ gateways: [s.deadTcpGateway('127.0.0.2', deadPort, '网关', [s.sensorEntry(1, '冷库')])] });
  try {
    const page = await s.newPage(browser);
    // The fifth failure pauses the address for a second only. Where the right password
    // comes after that second, it logs in and so forgets the failures: then again.
    await s.until(async () => {
      await page.goto(own.base + '/login');
      for (let i = 0; i < 5; ++i) {
        await page.fill('#username', 'admin');
        await page.fill('#password', 'guess ' + i);
        await page.click('button[type=submit]');
        await page.waitForFunction(() => document.getElementById('errorMsg').textContent === '用户名或密码错误');
        await page.evaluate(() => { document.getElementById('errorMsg').textContent = ''; });
      }
      await page.fill('#password', s.PASSWORD);
      await page.click('button[type=submit]');
      await page.waitForFunction(() => new URL(location.href).pathname === '/' ||
        document.getElementById('errorMsg').textContent.startsWith('登录失败次数过多'));
      return new URL(page.url()).pathname === '/login';
    }, () => 'the right password always came after the pause');
    assert.match(await page.textContent('#errorMsg'), /请 \d+ 秒后再试/);
    await page.context().close();
  } finally {
    await own.stop();
  }
});
