// The lists of the detail view (interruptions, alarms) and the status table.
import { ackText, alarmNotices, alarmTitle, alarmTypeInfo, sensorState, silenceText } from './alarm_state.js';
import { fixed2, formatDateTime, formatDuration, formatInterruptDuration, formatMinuteTime } from './format.js';
import { gatewayCellText } from './gateways.js';
import { detectInterrupts } from './series.js';
import { element } from './dom.js';

// A state as a badge of icon and text, coloured by its kind.
function stateBadge(state) {
  const badge = element('span', 'state-badge state-' + state.kind);
  badge.append(element('span', 'state-icon', state.icon), element('span', null, state.text));
  badge.querySelector('.state-icon').setAttribute('aria-hidden', 'true');
  return badge;
}

// The record's state badge and, beside it, its silence: a silenced alarm is still an alarm.
export function stateMarks(record, now) {
  const marks = element('span', 'state-marks');
  marks.appendChild(stateBadge(sensorState(record)));
  const silence = silenceText(record, now, false);
  if (silence) marks.appendChild(element('span', 'silence-mark', silence));
  return marks;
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

// Fills the panel's list, or hides the panel when there is nothing to list. The
// keyboard focus survives the redraw of every refresh: it goes to the new control of
// the same id, or to the list when that control is gone (an acknowledged alarm's).
function fillPanel(panel, list, items) {
  const focused = list.contains(document.activeElement) ? document.activeElement.id : null;
  list.replaceChildren(...items);
  panel.hidden = items.length === 0;
  if (focused !== null) (document.getElementById(focused) || list).focus();
}

export function renderInterrupts(panel, list, timestamps, now) {
  fillPanel(panel, list, detectInterrupts(timestamps, now).map((record) => {
    const item = listItem('⏸️');
    item.appendChild(element('span', null, formatInterruptItem(record)));
    return item;
  }));
}

// The handling of the alarm below its times: the fate of its notifications, and who
// acknowledged it.
function handlingLines(alarm, now) {
  const lines = [];
  const notices = alarmNotices(alarm);
  if (notices.length > 0) {
    const line = element('div', 'alarm-notices');
    notices.forEach((notice, i) => {
      if (i > 0) line.appendChild(document.createTextNode(' · '));
      const span = line.appendChild(element('span', 'notice-' + notice.kind, notice.text));
      if (notice.cause) span.appendChild(element('span', 'notice-cause', notice.cause));
    });
    lines.push(line);
  }
  const ack = ackText(alarm.ack, now);
  if (ack) lines.push(element('div', 'alarm-ack', ack));
  return lines;
}

function alarmItem(alarm, now, onAcknowledge) {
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

  body.append(first, second, ...handlingLines(alarm, now));
  item.appendChild(body);
  if (!alarm.ack) {
    const button = element('button', 'btn ack-btn', '确认');
    button.type = 'button';
    button.id = 'ack-' + alarm.id;
    button.setAttribute('aria-label', '确认报警：' + alarmTitle(alarm));
    button.onclick = () => onAcknowledge(alarm);
    item.appendChild(button);
  }
  return item;
}

// onAcknowledge(alarm) is asked for an alarm that nobody acknowledged yet.
export function renderAlarms(panel, list, alarms, now, onAcknowledge) {
  fillPanel(panel, list, alarms.map((alarm) => alarmItem(alarm, now, onAcknowledge)));
}

const STATUS_COLUMNS = ['网关', '传感器', '状态', '温度', '湿度', '最后更新'];

// The table of every sensor; each cell carries its column's name for the narrow
// layout, where rows stack.
export function statusTable(servers, records, now) {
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
      stateMarks(record, now),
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
