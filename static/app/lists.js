// The lists of the detail view (interruptions, alarms) and the status table.
import { alarmTypeInfo, sensorState } from './alarm_state.js';
import { fixed2, formatDateTime, formatDuration, formatInterruptDuration, formatMinuteTime } from './format.js';
import { gatewayCellText } from './gateways.js';
import { detectInterrupts } from './series.js';
import { element } from './dom.js';

// A state as a badge of icon and text, coloured by its kind.
export function stateBadge(state) {
  const badge = element('span', 'state-badge state-' + state.kind);
  badge.append(element('span', 'state-icon', state.icon), element('span', null, state.text));
  badge.querySelector('.state-icon').setAttribute('aria-hidden', 'true');
  return badge;
}

function formatInterruptItem(record) {
  if (record.ongoing) {
    return formatMinuteTime(record.start) + ' 传感器连接中断，已持续 ' + formatInterruptDuration(record.minutes);
  }
  return formatMinuteTime(record.start) + ' 传感器连接中断至 ' + formatMinuteTime(record.end) +
    ' 恢复，中断 ' + formatInterruptDuration(record.minutes);
}

function listItem(icon, color) {
  const item = element('li');
  if (color) item.style.color = color;
  const iconSpan = element('span', 'icon', icon);
  iconSpan.setAttribute('aria-hidden', 'true');
  item.appendChild(iconSpan);
  return item;
}

// Fills the panel's list, or hides the panel when there is nothing to list.
function fillPanel(panel, list, items) {
  list.replaceChildren(...items);
  panel.hidden = items.length === 0;
}

export function renderInterrupts(panel, list, timestamps, now) {
  fillPanel(panel, list, detectInterrupts(timestamps, now).map((record) => {
    const item = listItem('⏸️');
    item.appendChild(element('span', null, formatInterruptItem(record)));
    return item;
  }));
}

function alarmItem(alarm) {
  const type = String(alarm.alarm_type);
  const info = alarmTypeInfo(alarm.alarm_type);
  const item = listItem(info.icon, type.includes('high') ? '#a8071a' : '#0050b3');
  const body = element('div');

  const first = element('div');
  first.appendChild(element('b', null, info.name));
  let detail = ' 阈值 ' + String(alarm.threshold) + info.unit;
  if (type !== 'offline') detail += '，当前 ' + Number(alarm.current_value).toFixed(2) + info.unit;
  first.appendChild(document.createTextNode(detail));

  const second = element('div');
  second.appendChild(element('span', 'alarm-start', '开始: ' + formatDateTime(alarm.start_time)));
  let rest = '，';
  if (alarm.end_time) rest += '结束: ' + formatDateTime(alarm.end_time) + '，持续 ' + formatDuration(alarm.duration);
  else rest += '进行中';
  if (alarm.mail_sent === true) rest += ' 📧 已发邮件';
  second.appendChild(document.createTextNode(rest));

  body.append(first, second);
  item.appendChild(body);
  return item;
}

export function renderAlarms(panel, list, alarms) {
  fillPanel(panel, list, alarms.map(alarmItem));
}

const STATUS_COLUMNS = ['网关', '传感器', '状态', '温度', '湿度', '最后更新'];

// The table of every sensor; each cell carries its column's name for the narrow
// layout, where rows stack.
export function statusTable(servers, records) {
  const table = element('table', 'status-table');
  const headRow = table.createTHead().insertRow();
  for (const name of STATUS_COLUMNS) {
    const th = element('th', null, name);
    th.scope = 'col';
    headRow.appendChild(th);
  }
  const body = table.createTBody();
  for (const record of records) {
    const online = record.online === true;
    const row = body.insertRow();
    const cells = [
      gatewayCellText(servers, record),
      record.name && record.name.trim() !== '' ? record.name : '未命名',
      stateBadge(sensorState(record)),
      online ? fixed2(record.temperature) + '°C' : '--',
      online ? fixed2(record.humidity) + '%' : '--',
      record.last_seen || '--',
    ];
    cells.forEach((content, i) => {
      const cell = row.insertCell();
      cell.dataset.label = STATUS_COLUMNS[i];
      cell.append(content);
    });
  }
  return table;
}
