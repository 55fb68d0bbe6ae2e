// The dashboard: the overview, a sensor's detail view and the status table, switched
// by the navigation and refreshed every 10 seconds; "/?view=wall" shows the overview
// alone for a wall screen.
import { silenceText } from './alarm_state.js';
import { fetchWithAuth, getJson, goToLogin, listOrEmpty, loggedIn, logout, refusalOf } from './api.js';
import { backupNote } from './backup.js';
import { DetailCharts } from './charts.js';
import { AccountsDialog, AuditDialog, ROLE_NAMES } from './admin.js';
import { AckDialog, PasswordDialog, SettingsDialog, SilenceDialog, renameGateway } from './dialogs.js';
import { fixed2, formatTimeKey } from './format.js';
import { gatewayId, gatewayLabel } from './gateways.js';
import { renderAlarms, renderInterrupts, statusTable } from './lists.js';
import { renderOverview } from './overview.js';
import { mergeRecent, recentlySeen, seriesOf } from './series.js';
import { newState, selectGateway, selectSensorByKey } from './state.js';

const REFRESH_MS = 10000;
// A backup is made once a day: its note needs no refresh every 10 seconds.
const BACKUP_REFRESH_MS = 300000;

const byId = (id) => document.getElementById(id);
const state = newState();
const wall = new URLSearchParams(location.search).get('view') === 'wall';
let charts = null;
let settings = null;
let ack = null;
let silence = null;
let password = null;
let accounts = null;
let audit = null;
let login = null;

// ---- navigation ----

function renderGatewaySelector() {
  const selector = byId('gatewaySelector');
  selector.replaceChildren(...state.servers.map((g) => new Option(gatewayLabel(g), gatewayId(g))));
  if (state.gateway) selector.value = gatewayId(state.gateway);
}

function renderSensorTabs() {
  const sensors = state.gateway ? state.gateway.sensors || [] : [];
  byId('sensorTabs').replaceChildren(...sensors.map((sensor) => {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'tab sensor-tab';
    tab.textContent = sensor.name;
    tab.onclick = () => {
      state.sensor = sensor;
      showView('sensor');
    };
    return tab;
  }));
}

function markNavigation() {
  const mark = (button, on) => {
    button.classList.toggle('active', on);
    if (on) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  };
  for (const tab of document.querySelectorAll('#sensorTabs .tab')) {
    mark(tab, state.view === 'sensor' && state.sensor !== null && tab.textContent === state.sensor.name);
  }
  mark(byId('overviewTabBtn'), state.view === 'overview');
  mark(byId('statusTabBtn'), state.view === 'status');
}

function showView(view) {
  state.view = view;
  for (const name of ['overview', 'sensor', 'status']) byId(name + 'View').hidden = name !== view;
  markNavigation();
  refreshCurrentView();
}

function openSensor(key) {
  if (!selectSensorByKey(state, key)) return;
  renderGatewaySelector();
  renderSensorTabs();
  showView('sensor');
}

// ---- overview and status table ----

async function sensorsStatus() {
  return listOrEmpty(await getJson('/api/sensors-status'));
}

async function refreshOverview() {
  try {
    const records = await sensorsStatus();
    renderOverview(byId('overviewContent'), state.servers, records, new Date(), wall ? null : openSensor);
  } catch (err) {
    console.error('加载总览失败:', err);
  }
}

async function refreshStatusTable() {
  const container = byId('statusTableContainer');
  try {
    container.replaceChildren(statusTable(state.servers, await sensorsStatus(), new Date()));
  } catch (err) {
    console.error('加载在线状态失败:', err);
    container.textContent = '加载失败';
  }
}

// ---- detail view ----

function updateLivePanel(cur, online, lastTimestamp) {
  const badge = byId('status');
  byId('current-temp').textContent = cur && online ? fixed2(cur.temperature) : '--';
  byId('current-humi').textContent = cur && online ? fixed2(cur.humidity) : '--';
  byId('update-time').textContent = cur && online ? cur.timestamp || '--' : (cur && cur.timestamp) || lastTimestamp || '--';
  badge.textContent = online ? '✅ 在线' : '⚠️ 离线';
  badge.className = 'status-badge ' + (online ? 'online' : 'offline');
}

// The sensor's silence with its note and the button that ends it, while there is one.
function showSilence(record, now) {
  const text = silenceText(record, now, true);
  byId('silenceState').hidden = text === null;
  byId('silenceText').textContent = text || '';
}

// The last 24 hours of the sensor: the whole series at first, then only what came
// since the last reading the page holds.
async function recentSeries(key) {
  const kept = state.recent.key === key ? state.recent.series : null;
  const last = kept && kept.timestamps.length > 0 ? kept.timestamps[kept.timestamps.length - 1] : null;
  const url = '/api/recent?sensor_key=' + encodeURIComponent(key) + (last ? '&since=' + encodeURIComponent(last) : '');
  const answer = seriesOf(await getJson(url));
  const series = kept ? mergeRecent(kept, answer, new Date()) : answer;
  if (state.sensor && state.sensor.key === key) state.recent = { key, series };
  return series;
}

function historyUrl(key) {
  const h = state.history;
  return h.mode === 'day'
    ? '/api/history-day?sensor_key=' + encodeURIComponent(key) + '&date=' + h.date
    : '/api/history-range?sensor_key=' + encodeURIComponent(key) + '&days=' + h.days;
}

// Another sensor's values must not stand beside this one's name while its own load.
function clearDetail() {
  byId('current-temp').textContent = '--';
  byId('current-humi').textContent = '--';
  byId('update-time').textContent = '--';
  byId('status').textContent = '';
  byId('silenceState').hidden = true;
  byId('interruptPanel').hidden = true;
  byId('alarmPanel').hidden = true;
  charts.clear();
}

async function refreshDetail() {
  if (!state.sensor) return;
  const key = state.sensor.key;
  if (state.recent.key !== key) clearDetail();
  try {
    const [latest, series, alarmAnswer, records] = await Promise.all([
      getJson('/api/latest'), recentSeries(key), getJson('/api/alarms?sensor_key=' + encodeURIComponent(key)), sensorsStatus(),
    ]);
    if (state.view !== 'sensor' || !state.sensor || state.sensor.key !== key) return;
    const alarms = listOrEmpty(alarmAnswer);
    const now = new Date();
    const online = recentlySeen(series.timestamps, now);
    const lastTimestamp = series.timestamps.length > 0 ? series.timestamps[series.timestamps.length - 1] : null;
    updateLivePanel(latest && latest[key], online, lastTimestamp);
    showSilence(records.find((r) => r.key === key), now);
    charts.showRecent(series, alarms, online);
    renderInterrupts(byId('interruptPanel'), byId('interruptList'), series.timestamps, now);
    renderAlarms(byId('alarmPanel'), byId('alarmList'), alarms, now, (alarm) => ack.open(alarm));
    if (!charts.history) return;
    const url = historyUrl(key);
    const history = seriesOf(await getJson(url));
    // An answer that comes after the sensor or the range changed is not the one to show.
    if (state.sensor && state.sensor.key === key && historyUrl(key) === url) charts.showHistory(history);
  } catch (err) {
    console.error('刷新数据失败:', err);
  }
}

function refreshCurrentView() {
  if (state.view === 'overview') refreshOverview();
  else if (state.view === 'sensor') refreshDetail();
  else refreshStatusTable();
}

// ---- history controls and CSV export ----

function markRange() {
  for (const b of document.querySelectorAll('#historyRangeSelector .range-btn')) {
    // The range stays marked while one day is shown: reset returns to it.
    const on = Number(b.dataset.days) === state.history.days;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', String(on));
  }
}

function bindHistoryControls() {
  for (const button of document.querySelectorAll('#historyRangeSelector .range-btn')) {
    button.onclick = () => {
      state.history = { ...state.history, mode: 'range', days: Number(button.dataset.days) };
      markRange();
      refreshDetail();
    };
  }
  byId('loadDayDataBtn').onclick = () => {
    const picked = byId('historyDatePicker').value;
    if (!picked) {
      alert('请选择日期');
      return;
    }
    state.history = { ...state.history, mode: 'day', date: picked };
    markRange();
    refreshDetail();
  };
  byId('resetRangeBtn').onclick = () => {
    state.history = { ...state.history, mode: 'range', days: 7 };
    markRange();
    refreshDetail();
  };
  byId('exportCsvBtn').onclick = exportHistoryCsv;
  markRange();
}

// The calendar days the history chart shows: the chosen day, or every day its range touches.
function shownHistoryDays() {
  const h = state.history;
  if (h.mode === 'day') return { from: h.date, to: h.date };
  const today = new Date();
  const first = new Date(today.getFullYear(), today.getMonth(), today.getDate() - h.days);
  return { from: formatTimeKey(first).slice(0, 10), to: formatTimeKey(today).slice(0, 10) };
}

// The name the server gives the file: the UTF-8 form first, else the ASCII one.
function dispositionFileName(header) {
  const extended = /filename\*=UTF-8''([^;\s]+)/i.exec(header || '');
  if (extended) {
    try {
      return decodeURIComponent(extended[1]);
    } catch (err) {
      // malformed escapes: the ASCII name below
    }
  }
  const plain = /filename="([^"]*)"/i.exec(header || '');
  return plain ? plain[1] : 'export.csv';
}

// The export needs the Authorization header, which a plain link cannot send: the file
// is fetched, then saved from a Blob under the server's name.
async function exportHistoryCsv() {
  if (!state.sensor) return;
  const button = byId('exportCsvBtn');
  const { from, to } = shownHistoryDays();
  const url = '/api/export?sensor_key=' + encodeURIComponent(state.sensor.key) + '&from=' + from + '&to=' + to;
  button.disabled = true;
  try {
    const response = await fetchWithAuth(url);
    if (!response.ok) {
      alert('导出失败: ' + (await refusalOf(response)).text);
      return;
    }
    const blob = await response.blob();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = dispositionFileName(response.headers.get('Content-Disposition'));
    document.body.appendChild(link);
    link.click();
    link.remove();
    // The click has resolved the Blob's URL already.
    URL.revokeObjectURL(link.href);
  } catch (err) {
    console.error('导出失败:', err);
  } finally {
    button.disabled = false;
  }
}

// ---- the backups of the database ----

async function refreshBackupNote() {
  try {
    const text = backupNote(await getJson('/api/backup'));
    const note = byId('backupNote');
    note.hidden = text === null;
    note.textContent = text || '';
  } catch (err) {
    console.error('加载备份状态失败:', err);
  }
}

// ---- the login ----

// Who is logged in, and the controls of their role: until it is known, only
// those that every login may use.
async function showLogin() {
  try {
    login = await getJson('/api/me');
    byId('whoAmI').textContent = '👤 ' + login.user + '（' + (ROLE_NAMES[login.role] || login.role) + '）';
    document.body.classList.add('role-' + login.role);
  } catch (err) {
    console.error('加载登录信息失败:', err);
  }
}

// ---- page start ----

function bindControls() {
  byId('logoutBtn').onclick = logout;
  byId('passwordBtn').onclick = () => {
    if (login) password.open(login.user);
  };
  byId('accountsBtn').onclick = () => accounts.open();
  byId('auditBtn').onclick = () => audit.open();
  byId('refreshBtn').onclick = refreshCurrentView;
  byId('overviewTabBtn').onclick = () => showView('overview');
  byId('statusTabBtn').onclick = () => showView('status');
  byId('sensorSettingsBtn').onclick = () => settings.open();
  byId('silenceBtn').onclick = () => silence.open();
  byId('endSilenceBtn').onclick = () => silence.end();
  byId('editGatewayBtn').onclick = () => {
    if (state.gateway) renameGateway(state.gateway, renderGatewaySelector);
  };
  byId('gatewaySelector').onchange = (event) => {
    const gateway = state.servers.find((g) => gatewayId(g) === event.target.value);
    if (!gateway) return;
    selectGateway(state, gateway);
    renderSensorTabs();
    showView(state.view === 'status' ? 'status' : 'sensor');
  };
  bindHistoryControls();
}

async function startPage() {
  if (wall) document.body.classList.add('wall');
  else {
    charts = new DetailCharts(byId('realtimeChart'), byId('historyChart'));
    settings = new SettingsDialog(state);
    ack = new AckDialog(refreshDetail);
    silence = new SilenceDialog(state, refreshCurrentView);
    password = new PasswordDialog();
    accounts = new AccountsDialog();
    audit = new AuditDialog();
    bindControls();
    showLogin();
  }
  try {
    state.servers = listOrEmpty(await getJson('/api/servers'));
  } catch (err) {
    console.error('加载网关列表失败:', err);
  }
  if (state.servers.length > 0) selectGateway(state, state.servers[0]);
  renderGatewaySelector();
  renderSensorTabs();
  showView('overview');
  setInterval(refreshCurrentView, REFRESH_MS);
  if (!wall) {
    refreshBackupNote();
    setInterval(refreshBackupNote, BACKUP_REFRESH_MS);
  }
}

if (loggedIn()) startPage();
else goToLogin();
