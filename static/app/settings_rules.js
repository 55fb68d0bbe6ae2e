// The alarm settings a sensor can be given, checked as the server checks them, so
// that the dialog can say at once which field cannot be meant and why.

// The fields in the dialog's order with their names as the dialog labels them.
const SETTING_NAMES = {
  temp_high: '温度上限',
  temp_low: '温度下限',
  humi_high: '湿度上限',
  humi_low: '湿度下限',
  temp_deadband: '温度回差',
  humi_deadband: '湿度回差',
  alarm_duration: '超限持续时间',
  offline_timeout: '连接中断超时',
};

function named(field) {
  return SETTING_NAMES[field] + ' (' + field + ')';
}

// The first problem of the settings ({field, text}), or null when they can be saved.
// A temperature limit is armed when it is not 0, a humidity limit when it is above 0.
export function settingsProblem(s) {
  for (const field of Object.keys(SETTING_NAMES)) {
    if (typeof s[field] !== 'number' || !Number.isFinite(s[field])) return { field, text: named(field) + ' 必须是数字' };
  }
  if (s.temp_low !== 0 && s.temp_high !== 0 && s.temp_low >= s.temp_high) {
    return { field: 'temp_low', text: named('temp_low') + ' 必须低于' + named('temp_high') };
  }
  for (const field of ['humi_high', 'humi_low']) {
    if (s[field] < 0 || s[field] > 100) return { field, text: named(field) + ' 必须在 0 到 100 之间' };
  }
  if (s.humi_low > 0 && s.humi_high > 0 && s.humi_low >= s.humi_high) {
    return { field: 'humi_low', text: named('humi_low') + ' 必须低于' + named('humi_high') };
  }
  for (const field of ['temp_deadband', 'humi_deadband', 'alarm_duration', 'offline_timeout']) {
    if (s[field] < 0) return { field, text: named(field) + ' 不能为负数' };
  }
  return null;
}
