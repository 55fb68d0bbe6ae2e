// The printable report: a sensor or all of them over a month or a day, laid out for
// A4 (the browser's print, or its "save as PDF"). The choice is kept in the address,
// so a report can be bookmarked or sent on.
import { getJson, goToLogin, listOrEmpty, loggedIn, refusalOf, fetchWithAuth } from './api.js';
import { alarmTypeInfo } from './alarm_state.js';
import { fixed2, formatDuration } from './format.js';
import { element } from './dom.js';

const byId = (id) => document.getElementById(id);

function row(cells, tag = 'td') {
  const tr = document.createElement('tr');
  tr.append(...cells.map((c) => (c instanceof Node ? c : element(tag, '', c))));
  return tr;
}

function table(head, rows) {
  const t = document.createElement('table');
  const thead = document.createElement('thead');
  thead.append(row(head, 'th'));
  const tbody = document.createElement('tbody');
  tbody.append(...rows);
  t.append(thead, tbody);
  return t;
}

const value = (v, unit) => (typeof v === 'number' ? fixed2(v) + unit : '--');
const limit = (v, unit) => (v ? fixed2(v) + unit : '关闭');

function statsTable(sensor) {
  const line = (name, stats, unit, low, high) => row([
    name, element('td', 'num', value(stats.min, unit)), element('td', 'num', value(stats.max, unit)),
    element('td', 'num', value(stats.average, unit)), limit(low, unit) + ' ~ ' + limit(high, unit),
  ]);
  return table(['', '最低', '最高', '平均', '报警下限 ~ 上限'], [
    line('温度', sensor.temperature, '°C', sensor.limits.temp_low, sensor.limits.temp_high),
    line('湿度', sensor.humidity, '%', sensor.limits.humi_low, sensor.limits.humi_high),
  ]);
}

function excursionTable(sensor) {
  if (sensor.excursions.length === 0) return element('p', 'none', '本期间没有报警。');
  return table(['报警', '开始', '结束', '峰值', '确认'], sensor.excursions.map((x) => {
    const info = alarmTypeInfo(x.alarm_type);
    const peak = x.alarm_type === 'offline' ? '--' : value(x.peak, info.unit);
    const ack = x.ack ? x.ack.user + ' ' + x.ack.time + (x.ack.note ? '：' + x.ack.note : '') : '未确认';
    return row([info.name + '（限值 ' + fixed2(x.threshold) + info.unit + '）', x.start, x.end || '仍在报警', peak, ack]);
  }));
}

function sensorSection(sensor) {
  const section = element('section', 'sensor');
  section.append(
    element('h2', '', sensor.name || sensor.key),
    element('p', 'meta', '标识 ' + sensor.key + '，网关 ' + sensor.gateway + '，读数 ' + sensor.readings + ' 条'),
    statsTable(sensor),
    element('p', '', '超限时间 ' + formatDuration(sensor.out_of_range_seconds) + '，离线时间 ' + formatDuration(sensor.offline_seconds)),
    excursionTable(sensor),
  );
  return section;
}

function verificationLine(verification) {
  const names = { audit_log: '审计记录', kept_reading: '保存的读数' };
  const parts = verification.chains.map((c) => (c.problem === ''
    ? names[c.table] + ' ' + c.rows + ' 行完整'
    : names[c.table] + ' 自第 ' + c.broken_at + ' 行起不可信：' + c.problem));
  return element('p', 'verification' + (verification.intact ? '' : ' broken'), (verification.intact ? '✅ 记录校验通过：' : '⚠️ 记录校验未通过：') + parts.join('；'));
}

function render(report, sensorLabel) {
  const lastDay = new Date(report.to + 'T00:00:00');
  lastDay.setDate(lastDay.getDate() - 1);
  const last = lastDay.getFullYear() + '-' + String(lastDay.getMonth() + 1).padStart(2, '0') + '-' + String(lastDay.getDate()).padStart(2, '0');
  const period = report.from === last ? report.from : report.from + ' 至 ' + last;
  byId('report').replaceChildren(
    element('h1', '', '温湿度记录报表'),
    element('p', 'meta', '期间 ' + period + '，' + sensorLabel + '，生成于 ' + report.generated),
    verificationLine(report.verification),
    ...report.sensors.map(sensorSection),
    (() => {
      const sign = element('div', 'signature');
      sign.append(element('span', '', '审核人：'), element('span', '', '日期：'));
      return sign;
    })(),
  );
}

function chosenPeriod() {
  return byId('reportKind').value === 'day' ? byId('reportDay').value : byId('reportMonth').value;
}

function showKind() {
  const day = byId('reportKind').value === 'day';
  byId('reportDay').hidden = !day;
  byId('reportMonth').hidden = day;
}

// Draws the report of the chosen sensor and period, and keeps the choice in the address.
async function load() {
  const key = byId('reportSensor').value;
  const query = new URLSearchParams({ period: chosenPeriod() });
  if (key) query.set('sensor_key', key);
  history.replaceState(null, '', '/report?' + query.toString());
  byId('reportError').textContent = '';
  byId('report').replaceChildren(element('p', 'none', '正在生成…'));
  const response = await fetchWithAuth('/api/report?' + query.toString());
  if (!response.ok) {
    byId('report').replaceChildren();
    byId('reportError').textContent = '生成报表失败: ' + (await refusalOf(response)).text;
    return;
  }
  render(await response.json(), byId('reportSensor').selectedOptions[0].textContent);
}

async function start() {
  const servers = listOrEmpty(await getJson('/api/servers'));
  for (const gateway of servers) {
    for (const sensor of gateway.sensors || []) byId('reportSensor').append(new Option(sensor.name + '（' + sensor.key + '）', sensor.key));
  }
  const params = new URLSearchParams(location.search);
  const now = new Date();
  const month = now.getFullYear() + '-' + String(now.getMonth() + 1).padStart(2, '0');
  const period = params.get('period') || month;
  byId('reportKind').value = period.length === 10 ? 'day' : 'month';
  byId('reportMonth').value = period.length === 10 ? period.slice(0, 7) : period;
  byId('reportDay').value = period.length === 10 ? period : month + '-' + String(now.getDate()).padStart(2, '0');
  byId('reportSensor').value = params.get('sensor_key') || '';
  showKind();
  byId('reportKind').onchange = showKind;
  byId('printBtn').onclick = () => window.print();
  byId('reportForm').onsubmit = (event) => {
    event.preventDefault();
    load();
  };
  await load();
}

if (loggedIn()) start();
else goToLogin();
