// The rules of a sensor's state and silence, the handling of an alarm as the list
// tells it, the overview's order and the alarm settings' checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ackText, alarmNotices, alarmTitle, alarmTypeInfo, byUrgency, sensorState, silenceText } from '../../static/app/alarm_state.js';
import { overviewGroups, summaryText } from '../../static/app/overview.js';
import { settingsProblem } from '../../static/app/settings_rules.js';

process.env.TZ = 'Asia/Shanghai';

const seen = '2026-12-14T10:00:00Z';
const now = new Date(2026, 11, 16, 8, 30);

test('sensorState: no data, offline, alarm, normal', () => {
  const CASES = [
    [{ key: 'a' }, 'nodata', '暂无数据'],
    [{ key: 'a', last_seen: '', online: false }, 'nodata', '暂无数据'],
    [{ key: 'a', last_seen: seen, online: false, alarms: ['temperature_high'] }, 'offline', '离线'],
    [{ key: 'a', last_seen: seen, online: true, alarms: ['temperature_high'] }, 'alarm', '温度过高'],
    [{ key: 'a', last_seen: seen, online: true, alarms: ['humidity_low', 'temperature_high'] }, 'alarm', '湿度过低、温度过高'],
    // The connection-loss alarm of a sensor that answers again is no alarm of its readings.
    [{ key: 'a', last_seen: seen, online: true, alarms: ['offline'] }, 'normal', '正常'],
    [{ key: 'a', last_seen: seen, online: true, alarms: [] }, 'normal', '正常'],
    [{ key: 'a', last_seen: seen, online: true }, 'normal', '正常'],
  ];
  for (const [record, kind, text] of CASES) {
    const state = sensorState(record);
    assert.deepEqual([state.kind, state.text], [kind, text], JSON.stringify(record));
    assert.ok(state.icon.length > 0);
  }
});

test('alarmTypeInfo names every alarm type and an unknown one by itself', () => {
  assert.deepEqual([alarmTypeInfo('temperature_high').name, alarmTypeInfo('temperature_high').unit], ['温度过高', '°C']);
  assert.deepEqual([alarmTypeInfo('offline').name, alarmTypeInfo('offline').unit], ['连接中断', '分钟']);
  assert.deepEqual([alarmTypeInfo('humidity_odd').name, alarmTypeInfo('humidity_odd').unit], ['humidity_odd', '%']);
  assert.equal(alarmTypeInfo('constructor').name, 'constructor');
});

test('an alarm tells what became of its notifications and who acknowledged it, in words as well as signs', () => {
  const CASES = [
    [{}, []],
    [{ silenced: false, deliveries: [] }, []],
    [{ silenced: true, deliveries: [] }, [['silenced', '🔕 静音中']]],
    [{ silenced: false, deliveries: [
      { channel: '值班群', state: 'sent', time: '2026-12-16 08:05:12' },
      { channel: '邮件', state: 'waiting', time: null },
      { channel: '钉钉', state: 'failed', time: '2026-12-16 08:06:00' },
      { channel: 'Webhook', state: 'sent', time: null },
      { channel: '短信', state: 'queued', time: null },
    ] }, [
      ['sent', '值班群 ✓ 08:05:12'], ['waiting', '邮件 ⏳ 等待重试'], ['failed', '钉钉 ✗ 发送失败'],
      ['sent', 'Webhook ✓ 已发送'], ['unknown', '短信 queued'],
    ]],
    // Decided while silenced, yet a channel that was told of it before shows too.
    [{ silenced: true, deliveries: [{ channel: '值班群', state: 'sent', time: '2026-12-16T08:05:12Z' }] },
      [['silenced', '🔕 静音中'], ['sent', '值班群 ✓ 08:05:12']]],
  ];
  for (const [alarm, expected] of CASES) {
    assert.deepEqual(alarmNotices(alarm).map((n) => [n.kind, n.text]), expected, JSON.stringify(alarm));
  }

  // The cause of a channel's last failure stays beside its state, as the server has it.
  const smtp = 'RCPT failed: 550 (550 5.1.1 <gone@example.com>: Recipient address rejected)';
  const causes = alarmNotices({ deliveries: [
    { channel: '邮件', state: 'waiting', time: null, error: smtp },
    { channel: '钉钉', state: 'failed', time: null, error: 'errcode 310000: "关键词不匹配"' },
    { channel: 'Webhook', state: 'waiting', time: null, error: '' },
    { channel: '值班群', state: 'sent', time: '2026-12-16 08:05:12' },
  ] }).map((n) => [n.text, n.cause]);
  assert.deepEqual(causes, [
    ['邮件 ⏳ 等待重试', '（原因: ' + smtp + '）'],
    ['钉钉 ✗ 发送失败', '（原因: errcode 310000: "关键词不匹配"）'],
    ['Webhook ⏳ 等待重试', undefined],
    ['值班群 ✓ 08:05:12', undefined],
  ]);

  const ACKS = [
    [null, null],
    [undefined, null],
    [{ time: '2026-12-16 08:05:09', user: 'admin', note: '在处理' }, '👌 已确认 · admin · 08:05 · 在处理'],
    [{ time: '2026-12-16 08:05:09', user: 'admin', note: '' }, '👌 已确认 · admin · 08:05'],
    [{ time: '2026-12-15 22:10:00', user: '值班员', note: '已到场' }, '👌 已确认 · 值班员 · 昨天 22:10 · 已到场'],
  ];
  for (const [ack, expected] of ACKS) assert.equal(ackText(ack, now), expected, JSON.stringify(ack));

  assert.equal(alarmTitle({ alarm_type: 'temperature_high', start_time: '2026-12-16T08:00:00Z' }), '温度过高，开始: 2026-12-16 08:00:00');
});

test('silenceText: the end of a silence, with its note when asked; nothing while not silenced', () => {
  const CASES = [
    [{ key: 'a' }, false, null],
    [null, true, null],
    [{ silenced_until: '2026-12-16 09:00:00', silence_note: '除霜' }, false, '🔕 静音至 09:00'],
    [{ silenced_until: '2026-12-16 09:00:00', silence_note: '除霜' }, true, '🔕 静音至 09:00（除霜）'],
    [{ silenced_until: '2026-12-16 09:00:00' }, true, '🔕 静音至 09:00'],
    [{ silenced_until: '2026-12-17 08:00:00', silence_note: '' }, true, '🔕 静音至 明天 08:00'],
    [{ silenced_until: '2026-12-20 08:00:00', silence_note: '检修' }, true, '🔕 静音至 12-20 08:00（检修）'],
  ];
  for (const [record, withNote, expected] of CASES) assert.equal(silenceText(record, now, withNote), expected, JSON.stringify(record));
});

test('the overview groups sensors by gateway with the most urgent first', () => {
  const servers = [
    { name: 'A', sensors: [{ key: 'a1', name: '一' }, { key: 'a2', name: '二' }, { key: 'a3', name: '三' }, { key: 'a4', name: '四' }] },
    { name: 'B', sensors: [{ key: 'b1', name: '五' }] },
    { name: 'C', sensors: [] },
  ];
  const records = [
    { key: 'a1', name: '一', last_seen: seen, online: true, alarms: [] },
    { key: 'a2', name: '二', last_seen: seen, online: false, alarms: [] },
    { key: 'a3', name: '三', last_seen: seen, online: true, alarms: ['temperature_low'] },
    { key: 'b1', name: '五', last_seen: seen, online: true, alarms: [] },
  ];
  const groups = overviewGroups(servers, records);
  assert.deepEqual(groups.map((g) => [g.gateway.name, g.records.map((r) => r.key)]), [
    ['A', ['a3', 'a2', 'a4', 'a1']],
    ['B', ['b1']],
    ['C', []],
  ]);
  // A sensor the status does not list yet shows as one without data, under its name.
  assert.deepEqual(groups[0].records[2], { key: 'a4', name: '四' });
  assert.equal(summaryText([...records, { key: 'a4' }]), '共 5 个传感器，1 个报警，1 个离线，1 个暂无数据');
  assert.equal(summaryText([records[0], records[3]]), '共 2 个传感器，全部正常');
  // A silenced sensor keeps its state and is counted besides.
  const silenced = { silenced_until: '2026-12-16 09:00:00' };
  assert.equal(summaryText([{ ...records[2], ...silenced }, records[0]]), '共 2 个传感器，1 个报警，1 个静音');
  assert.equal(summaryText([{ ...records[0], ...silenced }, { ...records[3], ...silenced }]), '共 2 个传感器，全部正常，2 个静音');
  assert.deepEqual(byUrgency([]), []);
});

test('settingsProblem refuses what cannot be meant and names the field', () => {
  const ok = { temp_high: 30, temp_low: 5, humi_high: 80, humi_low: 20, temp_deadband: 0.5, humi_deadband: 0, alarm_duration: 60, offline_timeout: 5 };
  const CASES = [
    [{}, null],
    [{ temp_low: 30 }, 'temp_low'],
    [{ temp_low: 50, temp_high: 36 }, 'temp_low'],
    // A limit of 0 is switched off, so there is no order to keep.
    [{ temp_low: 50, temp_high: 0 }, null],
    [{ temp_low: -20, temp_high: -18 }, null],
    [{ temp_low: -18, temp_high: -20 }, 'temp_low'],
    [{ humi_high: 150 }, 'humi_high'],
    [{ humi_low: -1 }, 'humi_low'],
    [{ humi_high: 100, humi_low: 0 }, null],
    [{ humi_low: 80 }, 'humi_low'],
    [{ humi_low: 90, humi_high: 0 }, null],
    [{ alarm_duration: -5 }, 'alarm_duration'],
    [{ alarm_duration: 0 }, null],
    [{ offline_timeout: -1 }, 'offline_timeout'],
    [{ temp_deadband: -0.1 }, 'temp_deadband'],
    [{ humi_deadband: -1 }, 'humi_deadband'],
    // The order of the server's checks: the limits' order before a humidity range.
    [{ temp_low: 40, humi_high: 150 }, 'temp_low'],
    [{ temp_high: NaN }, 'temp_high'],
  ];
  for (const [change, field] of CASES) {
    const problem = settingsProblem({ ...ok, ...change });
    assert.equal(problem && problem.field, field, JSON.stringify(change));
    if (problem) assert.match(problem.text, new RegExp(`\\(${field}\\)`));
  }
  assert.equal(settingsProblem({ ...ok, temp_low: 50, temp_high: 36 }).text, '温度下限 (temp_low) 必须低于温度上限 (temp_high)');
});
