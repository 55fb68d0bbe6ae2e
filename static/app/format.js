// Times, durations and numbers as the dashboard shows them. The server writes its
// local wall-clock time with a trailing "Z"; the page reads those digits as local
// time and never shows the Z.

function pad2(n) {
  return String(n).padStart(2, '0');
}

// "YYYY-MM-DD HH:mm:ss" of a Date or of a time text; '' for anything else.
export function formatTimeKey(value) {
  let date;
  if (value instanceof Date) date = value;
  else if (typeof value === 'string') date = new Date(value.replace(' ', 'T'));
  else return '';
  if (isNaN(date.getTime())) return '';
  return date.getFullYear() + '-' + pad2(date.getMonth() + 1) + '-' + pad2(date.getDate()) + ' ' +
    pad2(date.getHours()) + ':' + pad2(date.getMinutes()) + ':' + pad2(date.getSeconds());
}

// The server's time text as a local Date with the same digits, with or without the
// trailing Z; now for a text that is no time.
export function parseTimeString(text) {
  let local = String(text).replace(' ', 'T').replace(/Z$/, '');
  // A date alone would be read as UTC midnight.
  if (/^\d{4}-\d{2}-\d{2}$/.test(local)) local += 'T00:00:00';
  const date = new Date(local);
  return isNaN(date.getTime()) ? new Date() : date;
}

// A time as the marks of an alarm or a silence give it: "09:00" on the day of now,
// "明天 09:00" or "昨天 09:00" a day off, "12-20 09:00" further away.
export function clockText(text, now) {
  const date = parseTimeString(text);
  const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  // Rounded: a day that changes to or from summer time is an hour shorter or longer.
  const days = Math.round((day(date) - day(now)) / 86400000);
  const clock = pad2(date.getHours()) + ':' + pad2(date.getMinutes());
  if (days === 0) return clock;
  if (days === 1) return '明天 ' + clock;
  if (days === -1) return '昨天 ' + clock;
  return pad2(date.getMonth() + 1) + '-' + pad2(date.getDate()) + ' ' + clock;
}

// The end of a silence chosen at now, in the server's local form: `choice` minutes
// later, or with 'morning' the next 08:00 (the same day's when chosen in the night,
// so that a silence started at 02:00 does not run through the next day).
export function silenceUntil(now, choice) {
  if (choice === 'morning') {
    const morning = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 8);
    if (morning <= now) morning.setDate(morning.getDate() + 1);
    return formatTimeKey(morning);
  }
  return formatTimeKey(new Date(now.getTime() + Number(choice) * 60000));
}

export function formatDateTime(text) {
  if (!text) return '';
  return String(text).replace('T', ' ').replace('Z', '').substring(0, 19);
}

// A chart's axis and tooltip label: "MM-DD HH:mm" of a time, "MM-DD" of a date,
// the text itself when it is neither.
export function axisLabel(text) {
  const m = /^\d{4}-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}))?/.exec(String(text));
  if (!m) return String(text);
  return m[3] === undefined ? m[1] + '-' + m[2] : m[1] + '-' + m[2] + ' ' + m[3] + ':' + m[4];
}

export function formatDuration(seconds) {
  if (typeof seconds !== 'number' || isNaN(seconds)) return '--';
  if (seconds < 60) return seconds + '秒';
  if (seconds < 3600) return Math.floor(seconds / 60) + '分' + (seconds % 60) + '秒';
  if (seconds < 86400) return Math.floor(seconds / 3600) + '小时' + Math.floor((seconds % 3600) / 60) + '分';
  return Math.floor(seconds / 86400) + '天' + Math.floor((seconds % 86400) / 3600) + '小时';
}

export function formatInterruptDuration(minutes) {
  if (minutes < 60) return minutes + '分钟';
  if (minutes < 1440) {
    const rest = minutes % 60;
    return Math.floor(minutes / 60) + '小时' + (rest !== 0 ? rest + '分钟' : '');
  }
  const hours = Math.floor((minutes % 1440) / 60);
  return Math.floor(minutes / 1440) + '天' + (hours !== 0 ? hours + '小时' : '');
}

// How old a reading is, in the largest whole unit: "刚刚" (under 10 s), "30秒前",
// "5分钟前", "3小时前", "2天前". Seconds count, since a sensor is offline after
// three read intervals, which may be well under a minute.
export function formatAge(seconds) {
  if (typeof seconds !== 'number' || isNaN(seconds)) return '--';
  if (seconds < 10) return '刚刚';
  if (seconds < 60) return Math.floor(seconds) + '秒前';
  if (seconds < 3600) return Math.floor(seconds / 60) + '分钟前';
  if (seconds < 86400) return Math.floor(seconds / 3600) + '小时前';
  return Math.floor(seconds / 86400) + '天前';
}

export function formatMinuteTime(date) {
  return date.toLocaleString('zh-CN', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).replace(/\//g, '-');
}

export function fixed2(value) {
  return value === null || value === undefined ? '--' : Number(value).toFixed(2);
}
