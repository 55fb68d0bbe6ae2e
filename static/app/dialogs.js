// The settings dialog and the gateway rename. A dialog takes the focus while open,
// keeps Tab inside, closes on Escape and gives the focus back to what opened it.
import { putJson, refusalOf } from './api.js';
import { settingsProblem } from './settings_rules.js';

class ModalDialog {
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
    if (this.opener && typeof this.opener.focus === 'function') this.opener.focus();
    this.opener = null;
  }
}

// Shows a short confirmation in the page's status line, read out by screen readers.
function announce(text) {
  const line = document.getElementById('notice');
  line.textContent = text;
  clearTimeout(announce.timer);
  announce.timer = setTimeout(() => { line.textContent = ''; }, 4000);
}

// The settings dialog of the state's current sensor.
export class SettingsDialog {
  constructor(state) {
    this.state = state;
    this.dialog = new ModalDialog(document.getElementById('settingsModal'));
    this.error = document.getElementById('settingsError');
    this.target = null;  // {gateway, sensor} while open
    document.getElementById('disableAlarmsBtn').onclick = () => this.disableAlarms();
    document.getElementById('cancelSettings').onclick = () => this.dialog.close();
    document.getElementById('settingsForm').onsubmit = (event) => this.save(event);
  }

  // The dialog's inputs name the setting they hold (data-setting): the form is the list.
  inputs() {
    return document.querySelectorAll('#settingsModal [data-setting]');
  }

  showProblem(text, field) {
    this.error.textContent = text;
    for (const input of this.inputs()) {
      if (input.dataset.setting === field) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    }
    const bad = Array.from(this.inputs()).find((input) => input.dataset.setting === field);
    if (bad) bad.focus();
  }

  open() {
    const { gateway, sensor } = this.state;
    if (!sensor) {
      alert('请先选择传感器');
      return;
    }
    this.target = { gateway, sensor };
    for (const input of this.inputs()) input.value = String(sensor[input.dataset.setting] ?? 0);
    this.showProblem('', null);
    this.dialog.open();
  }

  // Switches every limit and the connection-loss alarm off; the duration and the dead
  // bands switch nothing and stay.
  disableAlarms() {
    const kept = ['alarm_duration', 'temp_deadband', 'humi_deadband'];
    for (const input of this.inputs()) {
      if (!kept.includes(input.dataset.setting)) input.value = '0';
    }
  }

  async save(event) {
    event.preventDefault();
    if (!this.target) return;
    const { gateway, sensor } = this.target;
    const body = {};
    for (const key of ['ip', 'port', 'serial_device', 'connection_type']) {
      if (gateway[key] !== undefined && gateway[key] !== null) body[key] = gateway[key];
    }
    body.slave_id = sensor.slave_id;
    const settings = {};
    for (const input of this.inputs()) settings[input.dataset.setting] = input.value === '' ? 0 : Number(input.value);
    const problem = settingsProblem(settings);
    if (problem) {
      this.showProblem(problem.text, problem.field);
      return;
    }
    Object.assign(body, settings);
    this.showProblem('', null);
    try {
      const response = await putJson('/api/sensor-config', body);
      if (!response.ok) {
        const refusal = await refusalOf(response);
        this.showProblem('保存失败: ' + refusal.text, refusal.field);
        return;
      }
      Object.assign(sensor, settings);
      this.dialog.close();
      announce('✅ ' + (sensor.name || '传感器') + ' 的报警设置已保存');
    } catch (err) {
      console.error('保存报警设置失败:', err);
    }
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
