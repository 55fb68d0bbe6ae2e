// What administrators do in the dashboard: the accounts (add, change a role or a
// password, remove) and the audit trail with the verification of the records.
import { fetchWithAuth, getJson, listOrEmpty, putJson, refusalOf } from './api.js';
import { FormDialog, ModalDialog, announce } from './dialogs.js';
import { element } from './dom.js';

const ROLES = [['viewer', '查看者'], ['operator', '操作员'], ['admin', '管理员']];
export const ROLE_NAMES = Object.fromEntries(ROLES);

const byId = (id) => document.getElementById(id);

function roleSelect(value, label) {
  const select = element('select');
  select.setAttribute('aria-label', label);
  for (const [role, name] of ROLES) select.append(new Option(name, role));
  select.value = value;
  return select;
}

// The accounts dialog: the list, each with its role to change and a button to
// remove it, and the form that adds an account or sets a new password of one.
export class AccountsDialog {
  constructor() {
    this.dialog = new FormDialog('accountsModal', () => this.add());
  }

  async open() {
    byId('accountName').value = '';
    byId('accountPassword').value = '';
    byId('accountRole').value = 'viewer';
    this.dialog.open();
    await this.load();
  }

  async load() {
    let users = [];
    try {
      users = listOrEmpty((await getJson('/api/users')).users);
    } catch (err) {
      console.error('加载账户失败:', err);
    }
    byId('accountList').replaceChildren(...users.map((u) => this.row(u)));
  }

  row(user) {
    const li = element('li', 'account-row');
    li.append(element('span', 'account-name', user.name));
    if (user.fixed) {
      li.append(element('span', 'account-role', ROLE_NAMES.admin + '（config.json 的 auth）'));
      return li;
    }
    const select = roleSelect(user.role, user.name + ' 的角色');
    select.onchange = () => this.change({ name: user.name, role: select.value }, user.name + ' 的角色已改为 ' + ROLE_NAMES[select.value]);
    const remove = element('button', 'btn', '删除');
    remove.type = 'button';
    remove.setAttribute('aria-label', '删除 ' + user.name);
    remove.onclick = () => this.remove(user.name);
    li.append(select, remove);
    if (user.problem) li.append(element('span', 'form-error', user.problem));
    return li;
  }

  async change(body, done) {
    const response = await putJson('/api/users', body);
    if (!response.ok) {
      this.dialog.showProblem('保存失败: ' + (await refusalOf(response)).text, null);
      return false;
    }
    announce('👥 ' + done);
    await this.load();
    return true;
  }

  // A new name adds an account; a name in the list gets the role and the new password.
  async add() {
    const name = byId('accountName').value.trim();
    const body = { name, role: byId('accountRole').value, password: byId('accountPassword').value };
    if (!(await this.dialog.send('/api/users', body, '保存失败'))) return;
    announce('👥 账户 ' + name + ' 已保存');
    byId('accountName').value = '';
    byId('accountPassword').value = '';
    await this.load();
  }

  async remove(name) {
    if (!confirm('删除账户 ' + name + '？')) return;
    const response = await fetchWithAuth('/api/users?name=' + encodeURIComponent(name), { method: 'DELETE' });
    if (!response.ok) {
      this.dialog.showProblem('删除失败: ' + (await refusalOf(response)).text, null);
      return;
    }
    announce('👥 账户 ' + name + ' 已删除');
    await this.load();
    // The focus was on the removed row's button: it stays in the dialog.
    byId('accountName').focus();
  }
}

const ACTIONS = {
  'sensor-settings': '报警设置', 'gateway-settings': '网关设置', 'account-added': '新增账户',
  'account-changed': '修改账户', 'account-removed': '删除账户', 'alarm-ack': '确认报警', 'sensor-silence': '静音',
  'server-start': '服务启动', 'server-stop': '服务停止', downtime: '监控中断', 'login-throttled': '登录受限',
  retention: '清理保存记录',
};

// The audit trail, newest first, and whether the records verify.
export class AuditDialog {
  constructor() {
    this.dialog = new ModalDialog(byId('auditModal'));
    byId('auditModal').querySelector('[data-close]').onclick = () => this.dialog.close();
  }

  async open() {
    this.dialog.open();
    byId('auditVerification').textContent = '正在校验记录…';
    byId('auditRows').replaceChildren();
    try {
      const [trail, verification] = await Promise.all([getJson('/api/audit?limit=200'), getJson('/api/records-verify')]);
      byId('auditRows').replaceChildren(...listOrEmpty(trail.rows).map((r) => {
        const tr = element('tr');
        for (const text of [r.time, r.actor, ACTIONS[r.action] || r.action, r.target, r.detail]) tr.append(element('td', '', text));
        return tr;
      }));
      const broken = listOrEmpty(verification.chains).filter((c) => c.problem !== '');
      const line = byId('auditVerification');
      line.classList.toggle('broken', !verification.intact);
      line.textContent = verification.intact
        ? '✅ 记录校验通过：' + listOrEmpty(verification.chains).map((c) => c.table + ' ' + c.rows + ' 行').join('，')
        : '⚠️ 记录校验未通过：' + broken.map((c) => c.table + ' 第 ' + c.broken_at + ' 行：' + c.problem).join('；');
    } catch (err) {
      byId('auditVerification').textContent = '加载审计记录失败';
      console.error('加载审计记录失败:', err);
    }
  }
}
