// The dashboard's formatting helpers, a table of inputs and outputs each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as f from '../../static/app/format.js';

process.env.TZ = 'Asia/Shanghai';

// [function, arguments, expected result]
const CASES = [
  ['formatTimeKey', [new Date(2025, 0, 2, 3, 4, 5)], '2025-01-02 03:04:05'],
  ['formatTimeKey', [new Date(2025, 11, 31, 23, 59, 59)], '2025-12-31 23:59:59'],
  ['formatTimeKey', ['2025-03-07 08:05:09'], '2025-03-07 08:05:09'],
  ['formatTimeKey', ['2025-03-07T08:05:09'], '2025-03-07 08:05:09'],
  ['formatTimeKey', ['no date'], ''],
  ['formatTimeKey', [new Date(NaN)], ''],
  ['formatTimeKey', [1741305909000], ''],
  ['formatTimeKey', [null], ''],

  ['formatDateTime', ['2025-03-07T08:05:09Z'], '2025-03-07 08:05:09'],
  ['formatDateTime', ['2025-03-07 08:05:09'], '2025-03-07 08:05:09'],
  ['formatDateTime', ['2025-03-07T08:05:09.123Z'], '2025-03-07 08:05:09'],
  ['formatDateTime', [''], ''],
  ['formatDateTime', [null], ''],
  ['formatDateTime', [undefined], ''],

  // Axis and tooltip labels: local digits, no year, no seconds, no Z.
  ['axisLabel', ['2026-12-14T16:26:02Z'], '12-14 16:26'],
  ['axisLabel', ['2026-12-08 16:00:00'], '12-08 16:00'],
  ['axisLabel', ['2026-01-31'], '01-31'],
  ['axisLabel', ['2026-01-31T00:00:00Z'], '01-31 00:00'],
  ['axisLabel', ['not a time'], 'not a time'],

  ['formatDuration', [undefined], '--'],
  ['formatDuration', [null], '--'],
  ['formatDuration', ['abc'], '--'],
  ['formatDuration', [0], '0秒'],
  ['formatDuration', [59], '59秒'],
  ['formatDuration', [60], '1分0秒'],
  ['formatDuration', [125], '2分5秒'],
  ['formatDuration', [3599], '59分59秒'],
  ['formatDuration', [3600], '1小时0分'],
  ['formatDuration', [3725], '1小时2分'],
  ['formatDuration', [86399], '23小时59分'],
  ['formatDuration', [86400], '1天0小时'],
  ['formatDuration', [90000], '1天1小时'],

  ['formatInterruptDuration', [0], '0分钟'],
  ['formatInterruptDuration', [59], '59分钟'],
  ['formatInterruptDuration', [60], '1小时'],
  ['formatInterruptDuration', [90], '1小时30分钟'],
  ['formatInterruptDuration', [1439], '23小时59分钟'],
  ['formatInterruptDuration', [1440], '1天'],
  ['formatInterruptDuration', [1500], '1天1小时'],
  ['formatInterruptDuration', [2900], '2天'],

  ['formatAge', [undefined], '--'],
  ['formatAge', [0], '刚刚'],
  ['formatAge', [9.9], '刚刚'],
  ['formatAge', [10], '10秒前'],
  ['formatAge', [59.9], '59秒前'],
  ['formatAge', [60], '1分钟前'],
  ['formatAge', [3599], '59分钟前'],
  ['formatAge', [3600], '1小时前'],
  ['formatAge', [86400 * 3 + 5], '3天前'],

  // Marks of an alarm or a silence against now, 2026-12-16 08:05: the day named when it is not today's.
  ['clockText', ['2026-12-16 09:00:00', new Date(2026, 11, 16, 8, 5)], '09:00'],
  ['clockText', ['2026-12-16T00:00:59Z', new Date(2026, 11, 16, 8, 5)], '00:00'],
  ['clockText', ['2026-12-17 08:00:00', new Date(2026, 11, 16, 8, 5)], '明天 08:00'],
  ['clockText', ['2026-12-15 23:59:00', new Date(2026, 11, 16, 8, 5)], '昨天 23:59'],
  ['clockText', ['2026-12-18 09:00:00', new Date(2026, 11, 16, 8, 5)], '12-18 09:00'],
  ['clockText', ['2027-01-01 00:30:00', new Date(2026, 11, 31, 23, 50)], '明天 00:30'],

  // The end of a silence: minutes on, across midnight and the year too; the next 08:00.
  ['silenceUntil', [new Date(2026, 11, 16, 8, 5, 9), '60'], '2026-12-16 09:05:09'],
  ['silenceUntil', [new Date(2026, 11, 16, 23, 40), '30'], '2026-12-17 00:10:00'],
  ['silenceUntil', [new Date(2026, 11, 16, 22, 30), 240], '2026-12-17 02:30:00'],
  ['silenceUntil', [new Date(2026, 11, 31, 23, 45), '30'], '2027-01-01 00:15:00'],
  ['silenceUntil', [new Date(2026, 11, 16, 8, 5), 'morning'], '2026-12-17 08:00:00'],
  ['silenceUntil', [new Date(2026, 11, 16, 8, 0), 'morning'], '2026-12-17 08:00:00'],
  ['silenceUntil', [new Date(2026, 11, 16, 2, 0), 'morning'], '2026-12-16 08:00:00'],
  ['silenceUntil', [new Date(2026, 11, 31, 20, 0), 'morning'], '2027-01-01 08:00:00'],

  ['fixed2', [null], '--'],
  ['fixed2', [undefined], '--'],
  ['fixed2', [23.456], '23.46'],
  ['fixed2', [-5], '-5.00'],
];

test('formatting helpers', () => {
  for (const [fn, args, expected] of CASES) {
    assert.deepEqual(f[fn](...args), expected, `${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
});

test('parseTimeString reads the server form as local wall-clock time', () => {
  const PARSES = [
    ['2025-03-07T08:05:09Z', '2025-03-07 08:05:09'],
    ['2024-12-31T23:59:59Z', '2024-12-31 23:59:59'],
    ['2025-03-07 08:05:09Z', '2025-03-07 08:05:09'],
    // The status answers' local times carry no Z.
    ['2025-03-07 08:05:09', '2025-03-07 08:05:09'],
    ['2025-03-07', '2025-03-07 00:00:00'],
  ];
  for (const [text, expected] of PARSES) assert.equal(f.formatTimeKey(f.parseTimeString(text)), expected, text);
  // Not a time: now.
  const before = Date.now();
  const parsed = f.parseTimeString('garbage').getTime();
  assert.ok(parsed >= before && parsed <= Date.now());
});

test('clockText counts calendar days across a change to summer time', () => {
  process.env.TZ = 'Europe/Berlin';
  try {
    // 29 March 2026 has 23 hours there.
    assert.equal(f.clockText('2026-03-30 01:00:00', new Date(2026, 2, 29, 0, 30)), '明天 01:00');
    assert.equal(f.silenceUntil(new Date(2026, 2, 29, 0, 30), 'morning'), '2026-03-29 08:00:00');
  } finally {
    process.env.TZ = 'Asia/Shanghai';
  }
});
