// The 24-hour series of one sensor: keeping it current from the readings that came
// since the last refresh, breaking its curves at gaps, and the interruptions it shows.
import { formatTimeKey, parseTimeString } from './format.js';

// A reading more than this after the previous one counts as an interruption.
const MIN_GAP_SEC = 60;
// Curves break where readings are further apart than this.
const MAX_GAP_SEC = 300;
const DAY_MS = 24 * 3600 * 1000;

function secondsBetween(earlierText, laterText) {
  return (parseTimeString(laterText).getTime() - parseTimeString(earlierText).getTime()) / 1000;
}

// {timestamps, temperature, humidity} of an API answer, with lists for missing members.
export function seriesOf(answer) {
  const list = (v) => (Array.isArray(v) ? v : []);
  return { timestamps: list(answer && answer.timestamps), temperature: list(answer && answer.temperature), humidity: list(answer && answer.humidity) };
}

// The series with the newer readings appended (those after its last one) and the
// readings older than 24 hours before now dropped.
export function mergeRecent(series, newer, now) {
  const last = series.timestamps.length > 0 ? parseTimeString(series.timestamps[series.timestamps.length - 1]).getTime() : -Infinity;
  const out = { timestamps: [], temperature: [], humidity: [] };
  const keep = (from, i) => {
    out.timestamps.push(from.timestamps[i]);
    out.temperature.push(from.temperature[i]);
    out.humidity.push(from.humidity[i]);
  };
  const oldest = now.getTime() - DAY_MS;
  for (let i = 0; i < series.timestamps.length; i++) {
    if (parseTimeString(series.timestamps[i]).getTime() >= oldest) keep(series, i);
  }
  for (let i = 0; i < newer.timestamps.length; i++) {
    if (parseTimeString(newer.timestamps[i]).getTime() > last) keep(newer, i);
  }
  return out;
}

// Copies the series and puts a null point one second after each reading that is followed
// by a gap, so the curves break there. Also returns the positions of those readings.
export function buildDisplaySeries(timestamps, temperatures, humidities) {
  const series = { labels: [], temperature: [], humidity: [], gaps: [] };
  for (let i = 0; i < timestamps.length; i++) {
    series.labels.push(timestamps[i]);
    series.temperature.push(temperatures[i]);
    series.humidity.push(humidities[i]);
    if (i < timestamps.length - 1 && secondsBetween(timestamps[i], timestamps[i + 1]) > MAX_GAP_SEC) {
      series.labels.push(formatTimeKey(new Date(parseTimeString(timestamps[i]).getTime() + 1000)));
      series.temperature.push(null);
      series.humidity.push(null);
      series.gaps.push(i);
    }
  }
  return series;
}

// The ten latest interruptions, newest first, the one still going on (silence up to
// now) among them.
export function detectInterrupts(timestamps, now) {
  if (timestamps.length < 2) return [];
  const records = [];
  for (let i = 0; i < timestamps.length - 1; i++) {
    const start = parseTimeString(timestamps[i]);
    const end = parseTimeString(timestamps[i + 1]);
    const seconds = (end.getTime() - start.getTime()) / 1000;
    if (seconds > MIN_GAP_SEC) records.push({ start, end, minutes: Math.floor(seconds / 60), ongoing: false });
  }
  const last = parseTimeString(timestamps[timestamps.length - 1]);
  const silent = (now.getTime() - last.getTime()) / 1000;
  if (silent > MIN_GAP_SEC) records.push({ start: last, end: null, minutes: Math.floor(silent / 60), ongoing: true });
  records.sort((a, b) => b.start.getTime() - a.start.getTime());
  return records.slice(0, 10);
}

// Whether the series' last reading is recent enough to call the sensor online.
export function recentlySeen(timestamps, now) {
  if (timestamps.length === 0) return false;
  return now.getTime() - parseTimeString(timestamps[timestamps.length - 1]).getTime() < MIN_GAP_SEC * 1000;
}
