// Every sensor of every gateway at a glance, grouped by gateway with the most urgent
// first, on a desk, a phone or a wall screen.
import { byUrgency, sensorState } from './alarm_state.js';
import { fixed2, formatAge, parseTimeString } from './format.js';
import { gatewayLabel } from './gateways.js';
import { stateMarks } from './lists.js';
import { element } from './dom.js';

// The overview's groups: per gateway in configuration order, its sensors' status
// records, most urgent first. A sensor without a record counts as one without data.
export function overviewGroups(servers, records) {
  const byKey = new Map(records.map((r) => [r.key, r]));
  return servers.map((gateway) => ({
    gateway,
    records: byUrgency((gateway.sensors || []).map((s) => byKey.get(s.key) || { key: s.key, name: s.name })),
  }));
}

// "共 N 个传感器", the count of each state that needs attention, and of the sensors
// whose alarms notify nobody now.
export function summaryText(records) {
  const counts = { alarm: 0, offline: 0, nodata: 0 };
  for (const r of records) {
    const kind = sensorState(r).kind;
    if (kind in counts) counts[kind]++;
  }
  let text = '共 ' + records.length + ' 个传感器';
  if (counts.alarm > 0) text += '，' + counts.alarm + ' 个报警';
  if (counts.offline > 0) text += '，' + counts.offline + ' 个离线';
  if (counts.nodata > 0) text += '，' + counts.nodata + ' 个暂无数据';
  if (counts.alarm + counts.offline + counts.nodata === 0) text += '，全部正常';
  const silenced = records.filter((r) => r.silenced_until).length;
  if (silenced > 0) text += '，' + silenced + ' 个静音';
  return text;
}

function reading(label, value, unit) {
  const line = element('div', 'reading');
  line.append(element('span', 'reading-label', label), element('span', 'reading-value', value));
  if (value !== '--') line.appendChild(element('span', 'reading-unit', unit));
  return line;
}

// One sensor's card; a button that opens its detail view unless open is null (the wall).
function sensorCard(record, now, open) {
  const state = sensorState(record);
  const card = element(open ? 'button' : 'div', 'sensor-card state-' + state.kind);
  card.dataset.key = record.key;
  if (open) {
    card.type = 'button';
    card.onclick = () => open(record.key);
  }
  const head = element('div', 'card-head');
  head.append(element('span', 'card-name', record.name && record.name.trim() !== '' ? record.name : '未命名'), stateMarks(record, now));
  const shown = state.kind === 'normal' || state.kind === 'alarm';
  const age = record.last_seen ? formatAge((now.getTime() - parseTimeString(record.last_seen).getTime()) / 1000) : '--';
  card.append(
    head,
    reading('温度', shown ? fixed2(record.temperature) : '--', '°C'),
    reading('湿度', shown ? fixed2(record.humidity) : '--', '%'),
    element('div', 'card-age', '更新: ' + age),
  );
  return card;
}

// Fills the container with the summary and the groups; open(key) opens a sensor, or is
// null on the wall screen.
export function renderOverview(container, servers, records, now, open) {
  const summary = element('p', 'overview-summary', summaryText(records));
  const groups = overviewGroups(servers, records).map(({ gateway, records: list }) => {
    const section = element('section', 'gateway-group');
    const heading = element('h2', 'group-title', gatewayLabel(gateway));
    const grid = element('div', 'card-grid');
    grid.append(...list.map((r) => sensorCard(r, now, open)));
    section.append(heading, grid);
    return section;
  });
  container.replaceChildren(summary, ...groups);
}
