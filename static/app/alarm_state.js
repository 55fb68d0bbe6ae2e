// What each alarm type is called and looks like (its colour marks it on the charts), and the state of a sensor as the
// overview and the status table show it: by colour, icon and text alike, so that it
// reads without colour too. The same holds for what became of an alarm (its
// notifications, its acknowledgement) and for a sensor's silence.
import { clockText, formatDateTime } from './format.js';

const ALARM_TYPES = {
  temperature_high: { name: '温度过高', unit: '°C', icon: '🔥', color: '#ff4d4f' },
  temperature_low: { name: '温度过低', unit: '°C', icon: '❄️', color: '#1890ff' },
  humidity_high: { name: '湿度过高', unit: '%', icon: '💧', color: '#ff4d4f' },
  humidity_low: { name: '湿度过低', unit: '%', icon: '🏜️', color: '#1890ff' },
  offline: { name: '连接中断', unit: '分钟', icon: '⚠️', color: '#faad14' },
};

// {name, unit, icon, color} of an alarm type; an unknown type is named by itself.
export function alarmTypeInfo(type) {
  if (Object.prototype.hasOwnProperty.call(ALARM_TYPES, type)) return ALARM_TYPES[type];
  const text = String(type);
  return { name: text, unit: text.includes('temperature') ? '°C' : '%', icon: '⚠️', color: '#faad14' };
}

// The alarm as a dialog or a screen reader names it: "温度过高，开始: 2026-12-16 08:00:00".
export function alarmTitle(alarm) {
  return alarmTypeInfo(alarm.alarm_type).name + '，开始: ' + formatDateTime(alarm.start_time);
}

const DELIVERIES = {
  sent: { icon: '✓' },
  waiting: { icon: '⏳', text: '等待重试' },
  failed: { icon: '✗', text: '发送失败' },
};

// What the alarm's notifications came to, each as {kind, text}: the silence that kept
// them back, then every channel ("值班群 ✓ 08:05:12", "邮件 ⏳ 等待重试"). A channel whose
// last try failed also has the cause as the server has it, to be shown as text beside
// its state: {kind, text, cause: "（原因: RCPT failed: 550 ...）"}.
export function alarmNotices(alarm) {
  const notices = alarm.silenced === true ? [{ kind: 'silenced', text: '🔕 静音中' }] : [];
  for (const d of Array.isArray(alarm.deliveries) ? alarm.deliveries : []) {
    const known = Object.prototype.hasOwnProperty.call(DELIVERIES, d.state) ? DELIVERIES[d.state] : null;
    if (!known) {
      notices.push({ kind: 'unknown', text: d.channel + ' ' + String(d.state) });
      continue;
    }
    const detail = known.text || (d.time ? formatDateTime(d.time).slice(11, 19) : '已发送');
    const notice = { kind: d.state, text: d.channel + ' ' + known.icon + ' ' + detail };
    if (typeof d.error === 'string' && d.error !== '') notice.cause = '（原因: ' + d.error + '）';
    notices.push(notice);
  }
  return notices;
}

// "👌 已确认 · admin · 08:05 · 在处理", or null for an alarm nobody acknowledged.
export function ackText(ack, now) {
  if (!ack) return null;
  const parts = ['👌 已确认', ack.user, clockText(ack.time, now)];
  if (ack.note) parts.push(ack.note);
  return parts.join(' · ');
}

// "🔕 静音至 09:00" of a silenced sensor's status record, with its note when asked
// ("🔕 静音至 09:00（除霜）"); null while it is not silenced.
export function silenceText(record, now, withNote) {
  if (!record || !record.silenced_until) return null;
  const text = '🔕 静音至 ' + clockText(record.silenced_until, now);
  return withNote && record.silence_note ? text + '（' + record.silence_note + '）' : text;
}

// The states in the order of their urgency.
const STATES = {
  alarm: { rank: 0, icon: '🚨', text: '报警' },
  offline: { rank: 1, icon: '🔌', text: '离线' },
  nodata: { rank: 2, icon: '⏳', text: '暂无数据' },
  normal: { rank: 3, icon: '✅', text: '正常' },
};

// The state of one record of /api/sensors-status: {kind, icon, text, rank}. A sensor
// that does not answer is offline whatever alarm was raised before; its connection-loss
// alarm says the same.
export function sensorState(record) {
  if (!record || !record.last_seen) return { kind: 'nodata', ...STATES.nodata };
  if (record.online !== true) return { kind: 'offline', ...STATES.offline };
  const raised = (Array.isArray(record.alarms) ? record.alarms : []).filter((t) => t !== 'offline');
  if (raised.length > 0) {
    return { kind: 'alarm', ...STATES.alarm, text: raised.map((t) => alarmTypeInfo(t).name).join('、') };
  }
  return { kind: 'normal', ...STATES.normal };
}

// The records with the most urgent first; records of one state keep their order.
export function byUrgency(records) {
  return records
    .map((record, index) => ({ record, index, rank: sensorState(record).rank }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((entry) => entry.record);
}
