// The rules of a sensor's state, the overview's order and the alarm settings' checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { alarmTypeInfo, byUrgency, sensorState } from '../../static/app/alarm_state.js';
import { overviewGroups, summaryText } from '../../static/app/overview.js';
import { settingsProblem } from '../../static/app/settings_rules.js';

const seen = '2026-12-14T10:00:00Z';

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
