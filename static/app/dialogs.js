// The dialogs (alarm settings, acknowledging an alarm, silencing a sensor, changing
// one's password) and the gateway rename. A dialog takes the focus while open, keeps Tab inside, closes on
// Escape and gives the focus back to what opened it.
import { alarmTitle } from './alarm_state.js';
import { encodeToken, keepLogin, putJson, refusalOf } from './api.js';
import { clockText, formatTimeKey, silenceUntil } from './format.js';
import { settingsProblem } from './settings_rules.js';

export class ModalDialog {
  constructor(root) {
    this.root = root;
    this.opener = null;
    root.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        this.close();
      } else if (event.key === 'Tab') {
        this.keepTabInside(event);
      }
    });
  }

  focusable() {
    return Array.from(this.root.querySelectorAll('button, input, select, textarea, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && el.offsetParent !== null);
  }

  keepTabInside(event) {
    const items = this.focusable();
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  open() {
    this.opener = document.activeElement;
    this.root.classList.add('open');
    const items = this.focusable();
    if (items.length > 0) items[0].focus();
  }

  close() {
    if (!this.root.classList.contains('open')) return;
    this.root.classList.remove('open');
    // A list redrawn while the dialog was open holds a new control of the opener's id.
    const back = this.opener && !this.opener.isConnected && this.opener.id ? document.getElementById(this.opener.id) : this.opener;
    if (back && typeof back.focus === 'function') back.focus();
    this.opener = null;
  }
}

// A dialog of one form. Its fields carry data-field, the name of their key in the
// request body, by which a refusal names them; its .form-error line (role=alert)
// says what was refused; its [data-close] button cancels.
export class FormDialog extends ModalDialog {
  constructor(id, onSubmit) {
    super(document.getElementById(id));
    this.error = this.root.querySelector('.form-error');
    this.root.querySelector('form').onsubmit = (event) => {
      event.preventDefault();
      onSubmit();
    };
    this.root.querySelector('[data-close]').onclick = () => this.close();
  }

  fields() {
    return Array.from(this.root.querySelectorAll('[data-field]'));
  }

  // Shows the text and marks the field; ('', null) clears both.
  showProblem(text, field) {
    this.error.textContent = text;
    for (const input of this.fields()) {
      if (input.dataset.field === field) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    }
    const bad = this.fields().find((input) => input.dataset.field === field && input.offsetParent !== null);
    if (bad) bad.focus();
  }

  open() {
    this.showProblem('', null);
    super.open();
  }

  // PUTs the body; true once the server took it, else its refusal stays on show,
  // after `failure` ("保存失败: ...").
  async send(url, body, failure) {
    try {
      const response = await putJson(url, body);
      if (response.ok) return true;
      const refusal = await refusalOf(response);
      this.showProblem(failure + ': ' + refusal.text, refusal.field);
    } catch (err) {
      console.error(failure + ':', err);
    }
    return false;
  }
}

// Shows a short confirmation in the page's status line, read out by screen readers.
export function announce(text) {
  const line = document.getElementById('notice');
  line.textContent = text;
  clearTimeout(announce.timer);
  announce.timer = setTimeout(() => { line.textContent = ''; }, 4000);
}

function sensorName(sensor) {
  return sensor.name || '传感器';
}

// The state's current sensor, or null after telling that none is chosen.
function chosenSensor(state) {
  if (!state.sensor) alert('请先选择传感器');
  return state.sensor;
}

// The settings dialog of the state's current sensor.
export class SettingsDialog {
  constructor(state) {
    this.state = state;
    this.dialog = new FormDialog('settingsModal', () => this.save());
    this.target = null;  // {gateway, sensor} while open
    document.getElementById('disableAlarmsBtn').onclick = () => this.disableAlarms();
  }

  open() {
    const sensor = chosenSensor(this.state);
    if (!sensor) return;
    this.target = { gateway: this.state.gateway, sensor };
    for (const input of this.dialog.fields()) input.value = String(sensor[input.dataset.field] ?? 0);
    this.dialog.open();
  }

  // Switches every limit and the connection-loss alarm off; the duration and the dead
  // bands switch nothing and stay.
  disableAlarms() {
    const kept = ['alarm_duration', 'temp_deadband', 'humi_deadband'];
    for (const input of this.dialog.fields()) {
      if (!kept.includes(input.dataset.field)) input.value = '0';
    }
  }

  async save() {
    if (!this.target) return;
    const { gateway, sensor } = this.target;
    const body = {};
    for (const key of ['ip', 'port', 'serial_device', 'connection_type']) {
      if (gateway[key] !== undefined && gateway[key] !== null) body[key] = gateway[key];
    }
    body.slave_id = sensor.slave_id;
    const settings = {};
    for (const input of this.dialog.fields()) settings[input.dataset.field] = input.value === '' ? 0 : Number(input.value);
    const problem = settingsProblem(settings);
    if (problem) {
      this.dialog.showProblem(problem.text, problem.field);
      return;
    }
    Object.assign(body, settings);
    this.dialog.showProblem('', null);
    if (!(await this.dialog.send('/api/sensor-config', body, '保存失败'))) return;
    Object.assign(sensor, settings);
    this.dialog.close();
    announce('✅ ' + sensorName(sensor) + ' 的报警设置已保存');
  }
}

// Acknowledges one alarm with a note; onDone runs once the server took it.
export class AckDialog {
  constructor(onDone) {
    this.dialog = new FormDialog('ackModal', () => this.save());
    this.note = document.getElementById('ackNote');
    this.onDone = onDone;
    this.alarm = null;
  }

  open(alarm) {
    this.alarm = alarm;
    document.getElementById('ackAlarm').textContent = alarmTitle(alarm);
    this.note.value = '';
    this.dialog.open();
  }

  async save() {
    if (!this.alarm) return;
    const body = { id: this.alarm.id, note: this.note.value.trim() };
    if (!(await this.dialog.send('/api/alarm-ack', body, '确认失败'))) return;
    this.dialog.close();
    announce('✅ 报警已确认');
    this.onDone();
  }
}

// Silences the state's current sensor until a chosen time, and ends a silence;
// onDone runs once the server took either.
export class SilenceDialog {
  constructor(state, onDone) {
    this.state = state;
    this.onDone = onDone;
    this.dialog = new FormDialog('silenceModal', () => this.save());
    this.choice = document.getElementById('silenceChoice');
    this.custom = document.getElementById('silenceCustom');
    this.note = document.getElementById('silenceNote');
    this.sensor = null;
    this.choice.onchange = () => this.showCustom();
  }

  // A refused end is the time written in when there is one, else the choice.
  showCustom() {
    const custom = this.choice.value === 'custom';
    document.getElementById('silenceCustomRow').hidden = !custom;
    if (custom) delete this.choice.dataset.field;
    else this.choice.dataset.field = 'until';
  }

  open() {
    this.sensor = chosenSensor(this.state);
    if (!this.sensor) return;
    const now = new Date();
    document.getElementById('silenceSensor').textContent = sensorName(this.sensor);
    // Before 08:00 the next 08:00 is today's: the label names the day.
    this.choice.querySelector('option[value=morning]').textContent = '直到 ' + clockText(silenceUntil(now, 'morning'), now);
    this.choice.value = '60';
    this.custom.value = silenceUntil(now, 60).slice(0, 16).replace(' ', 'T');
    this.note.value = '';
    this.showCustom();
    this.dialog.open();
  }

  async save() {
    if (!this.sensor) return;
    const until = this.choice.value === 'custom' ? formatTimeKey(this.custom.value) : silenceUntil(new Date(), this.choice.value);
    if (until === '') {
      this.dialog.showProblem('请选择静音结束时间', 'until');
      return;
    }
    const body = { sensor_key: this.sensor.key, until, note: this.note.value.trim() };
    if (!(await this.dialog.send('/api/sensor-silence', body, '静音失败'))) return;
    this.dialog.close();
    announce('🔕 ' + sensorName(this.sensor) + ' 已静音至 ' + clockText(until, new Date()));
    this.onDone();
  }

  async end() {
    const sensor = chosenSensor(this.state);
    if (!sensor) return;
    try {
      const response = await putJson('/api/sensor-silence', { sensor_key: sensor.key, until: '' });
      if (!response.ok) {
        alert('结束静音失败: ' + (await refusalOf(response)).text);
        return;
      }
      announce('🔔 ' + sensorName(sensor) + ' 已结束静音');
      this.onDone();
    } catch (err) {
      console.error('结束静音失败:', err);
    }
  }
}

// Changes the password of the login, which the browser then keeps in place of the old.
export class PasswordDialog {
  constructor() {
    this.dialog = new FormDialog('passwordModal', () => this.save());
    this.user = '';
  }

  open(user) {
    this.user = user;
    for (const id of ['oldPassword', 'newPassword', 'repeatPassword']) document.getElementById(id).value = '';
    this.dialog.open();
  }

  async save() {
    const oldPassword = document.getElementById('oldPassword').value.trim();
    const newPassword = document.getElementById('newPassword').value.trim();
    if (newPassword !== document.getElementById('repeatPassword').value.trim()) {
      this.dialog.showProblem('两次输入的新密码不同', 'repeat_password');
      return;
    }
    const body = { old_password: oldPassword, new_password: newPassword };
    if (!(await this.dialog.send('/api/password', body, '修改密码失败'))) return;
    keepLogin(encodeToken(this.user, newPassword));
    this.dialog.close();
    announce('🔑 密码已修改');
  }
}

// Asks for the gateway's new name and saves it; onRenamed runs once the server took it.
export async function renameGateway(gateway, onRenamed) {
  const name = prompt('输入网关自定义名称', gateway.name || '');
  if (name === null) return;
  const body = gateway.connection_type === 'serial'
    ? { serial_device: gateway.serial_device, name }
    : { ip: gateway.ip, port: gateway.port, name };
  try {
    const response = await putJson('/api/gateway-config', body);
    if (!response.ok) {
      alert('修改名称失败: ' + (await refusalOf(response)).text);
      return;
    }
    gateway.name = name;
    onRenamed();
  } catch (err) {
    console.error('修改网关名称失败:', err);
  }
}
