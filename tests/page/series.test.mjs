// The 24-hour series: merging what came since the last refresh, gaps and interruptions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDisplaySeries, detectInterrupts, mergeRecent, recentlySeen, seriesOf } from '../../static/app/series.js';

process.env.TZ = 'Asia/Shanghai';

// The server's form of a local time: its digits with a trailing Z.
const at = (h, m, s = 0) => `2026-12-14T${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}Z`;
const local = (h, m, s = 0) => new Date(2026, 11, 14, h, m, s);
const series = (times) => ({ timestamps: times, temperature: times.map((_, i) => 20 + i), humidity: times.map((_, i) => 50 + i) });

test('seriesOf gives lists for an answer without them', () => {
  for (const answer of [null, {}, { timestamps: null }]) {
    assert.deepEqual(seriesOf(answer), { timestamps: [], temperature: [], humidity: [] });
  }
});

test('mergeRecent appends only newer readings and drops those older than 24 hours', () => {
  const kept = series([at(10, 0), at(10, 0, 10), at(10, 0, 20)]);
  // An answer that repeats the last reading (a server without `since`) adds it once.
  const newer = { timestamps: [at(10, 0, 20), at(10, 0, 30)], temperature: [99, 23], humidity: [99, 53] };
  assert.deepEqual(mergeRecent(kept, newer, local(10, 1)), {
    timestamps: [at(10, 0), at(10, 0, 10), at(10, 0, 20), at(10, 0, 30)],
    temperature: [20, 21, 22, 23],
    humidity: [50, 51, 52, 53],
  });
  // A day later only what falls in the last 24 hours is left.
  const dayLater = new Date(local(10, 0, 10).getTime() + 24 * 3600 * 1000);
  assert.deepEqual(mergeRecent(kept, seriesOf(null), dayLater).timestamps, [at(10, 0, 10), at(10, 0, 20)]);
  // Into an empty series everything new goes.
  assert.deepEqual(mergeRecent(seriesOf(null), newer, local(10, 1)).timestamps, newer.timestamps);
});

test('buildDisplaySeries breaks the curves after readings more than 300 s apart', () => {
  const times = [at(10, 0), at(10, 5), at(10, 10, 1), at(10, 11)];
  const shown = buildDisplaySeries(times, [1, 2, 3, 4], [5, 6, 7, 8]);
  assert.deepEqual(shown.gaps, [1]);
  assert.deepEqual(shown.labels, [at(10, 0), at(10, 5), '2026-12-14 10:05:01', at(10, 10, 1), at(10, 11)]);
  assert.deepEqual(shown.temperature, [1, 2, null, 3, 4]);
  assert.deepEqual(shown.humidity, [5, 6, null, 7, 8]);
});

test('detectInterrupts lists gaps over 60 s, newest first, with the silence up to now', () => {
  const times = [at(9, 0), at(9, 1), at(9, 3), at(9, 3, 30)];
  const records = detectInterrupts(times, local(9, 10, 30));
  assert.deepEqual(records.map((r) => [r.start.getTime(), r.minutes, r.ongoing]), [
    [local(9, 3, 30).getTime(), 7, true],
    [local(9, 1).getTime(), 2, false],
  ]);
  // 60 s exactly is no interruption; one reading alone shows nothing.
  assert.deepEqual(detectInterrupts([at(9, 0), at(9, 1)], local(9, 2)), []);
  assert.deepEqual(detectInterrupts([at(9, 0)], local(12, 0)), []);
  // At most ten, the newest.
  const many = Array.from({ length: 15 }, (_, i) => at(8, i * 2));
  const ten = detectInterrupts(many, local(8, 28, 30));
  assert.equal(ten.length, 10);
  assert.equal(ten[9].start.getTime(), local(8, 8).getTime());
});

test('recentlySeen holds for a last reading less than 60 s old', () => {
  assert.equal(recentlySeen([at(9, 0)], new Date(local(9, 0).getTime() + 59999)), true);
  assert.equal(recentlySeen([at(9, 0)], new Date(local(9, 0).getTime() + 60000)), false);
  assert.equal(recentlySeen([], local(9, 0)), false);
});
