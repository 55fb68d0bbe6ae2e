// The two charts of the detail view: the last 24 hours as a line with its alarms and
// gaps marked, and the history of hourly or daily averages. Without the chart scripts
// (an empty ./static) the rest of the view still works.
import { alarmTypeInfo } from './alarm_state.js';
import { axisLabel } from './format.js';
import { buildDisplaySeries } from './series.js';

// A history with more points than this is drawn as a line without markers.
const MARKED_POINTS_MAX = 200;

// Room above the highest value keeps an alarm marker at the peak and its icon clear of the
// threshold labels along the top edge.
function roomOnTop(scale) {
  const range = scale.max - scale.min;
  scale.max += (range > 0 ? range : 1) * 0.3;
}

function newLineChart(canvas, pointRadius) {
  const dataset = (label, color, fill, axis) => ({
    label, data: [], borderColor: color, backgroundColor: fill, yAxisID: axis, tension: 0.3, spanGaps: false,
    pointRadius, borderWidth: 2,
  });
  return new window.Chart(canvas, {
    type: 'line',
    data: {
      labels: [],
      datasets: [
        dataset('温度 (°C)', '#ff4d4f', 'rgba(255, 77, 79, 0.1)', 'y'),
        dataset('湿度 (%)', '#1890ff', 'rgba(24, 144, 255, 0.1)', 'y1'),
      ],
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: { duration: 300 },
      interaction: { mode: 'index', intersect: false },
      scales: {
        // Labels stay level, short and thinned out, so they neither overlap nor take the
        // height from the curves.
        x: {
          type: 'category',
          ticks: {
            maxRotation: 0, autoSkip: true, autoSkipPadding: 24,
            callback(value) { return axisLabel(this.getLabelForValue(value)); },
          },
        },
        y: { type: 'linear', position: 'left', afterDataLimits: roomOnTop },
        y1: { type: 'linear', position: 'right', afterDataLimits: roomOnTop, grid: { drawOnChartArea: false } },
      },
      plugins: {
        annotation: { annotations: {} },
        tooltip: { callbacks: { title: (items) => (items.length > 0 ? axisLabel(items[0].label) : '') } },
      },
    },
  });
}

function buildAnnotations(series, timestamps, alarms) {
  const annotations = {};
  alarms.forEach((alarm, idx) => {
    if (!series.labels.includes(alarm.start_time)) return;
    const style = alarmTypeInfo(alarm.alarm_type);
    const yScaleID = String(alarm.alarm_type).includes('humidity') ? 'y1' : 'y';
    // Annotations are drawn in the order of their keys: the marker lies over the line's label.
    annotations['line_' + idx] = {
      type: 'line', scaleID: 'x', value: alarm.start_time,
      borderColor: style.color, borderWidth: 1, borderDash: [3, 3],
      label: {
        display: true, content: String(alarm.threshold), position: 'start',
        color: '#fff', backgroundColor: 'rgba(0, 0, 0, 0.6)', font: { size: 10 },
      },
    };
    annotations['point_' + idx] = {
      type: 'point', xScaleID: 'x', yScaleID, xValue: alarm.start_time, yValue: alarm.current_value,
      backgroundColor: style.color, borderColor: '#fff', borderWidth: 2, radius: 8,
    };
    // Point annotations carry no label in this plug-in release: the icon is a label of its own.
    annotations['icon_' + idx] = {
      type: 'label', display: true, xScaleID: 'x', yScaleID, xValue: alarm.start_time, yValue: alarm.current_value,
      content: style.icon, position: { x: 'center', y: 'end' }, yAdjust: -12,
      backgroundColor: style.color, color: '#fff', font: { size: 14, weight: 'bold' }, padding: 4, borderRadius: 12,
    };
  });
  for (const i of series.gaps) {
    annotations['gap_' + i] = {
      type: 'box', xScaleID: 'x', xMin: timestamps[i], xMax: timestamps[i + 1],
      backgroundColor: 'rgba(255, 77, 79, 0.2)', borderColor: '#cf1322', borderWidth: 1, borderDash: [5, 5],
    };
    // A box label is drawn without background in this plug-in release, which leaves white text
    // unreadable: the label is an annotation of its own, centred on the box.
    annotations['gapLabel_' + i] = {
      type: 'label', display: true, xScaleID: 'x', xMin: timestamps[i], xMax: timestamps[i + 1],
      content: '📡 无数据', position: 'center',
      color: '#fff', backgroundColor: '#cf1322', font: { size: 12, weight: 'bold' }, padding: 4, borderRadius: 8,
    };
  }
  return annotations;
}

// The charts of one detail view, on its two canvases.
export class DetailCharts {
  constructor(realtimeCanvas, historyCanvas) {
    this.realtime = null;
    this.history = null;
    if (typeof window.Chart === 'undefined') return;
    this.realtime = newLineChart(realtimeCanvas, 0);
    this.history = newLineChart(historyCanvas, 2);
  }

  clear() {
    for (const chart of [this.realtime, this.history]) {
      if (!chart) continue;
      chart.data.labels = [];
      for (const dataset of chart.data.datasets) dataset.data = [];
      chart.options.plugins.annotation.annotations = {};
      chart.update('none');
    }
  }

  // series: {timestamps, temperature, humidity} of the last 24 hours.
  showRecent(series, alarms, online) {
    if (!this.realtime) return;
    const shown = buildDisplaySeries(series.timestamps, series.temperature, series.humidity);
    const chart = this.realtime;
    chart.options.animation = online ? { duration: 300 } : false;
    chart.data.labels = shown.labels;
    chart.data.datasets[0].data = shown.temperature;
    chart.data.datasets[1].data = shown.humidity;
    chart.options.plugins.annotation.annotations = buildAnnotations(shown, series.timestamps, alarms);
    chart.update();
  }

  showHistory(series) {
    if (!this.history) return;
    const chart = this.history;
    chart.data.labels = series.timestamps;
    chart.data.datasets[0].data = series.temperature;
    chart.data.datasets[1].data = series.humidity;
    const radius = series.timestamps.length > MARKED_POINTS_MAX ? 0 : 2;
    for (const dataset of chart.data.datasets) dataset.pointRadius = radius;
    chart.update();
  }
}
