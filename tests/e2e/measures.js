// What a page looks like to a person, measured in the browser: accessibility findings
// (axe-core), tap targets, sideways scrolling and overlapping chart labels. Shared by the
// browser tests and bench/dashboard.js, which prints the figures.
'use strict';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };
const MIN_TARGET_PX = 44;

const fs = require('node:fs');

// Evaluated through the browser's debugging protocol rather than added as a script
// element, which the pages' Content-Security-Policy would refuse.
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8') + '\n;undefined';

// axe-core's serious and critical findings on the page as it is now: [{id, impact, targets}].
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
}

// The visible controls lower than 44 px: ["tag#id.class 'text' 31px"].
function smallTargets(page) {
  return page.evaluate((min) => {
    const controls = document.querySelectorAll('button, select, input:not([type=hidden]), a[href], [role=button]');
    const small = [];
    for (const el of controls) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (box.height < min) {
        const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className ? '.' + String(el.className).split(' ').join('.') : '');
        small.push(`${name} '${(el.textContent || el.value || '').trim().slice(0, 20)}' ${Math.round(box.height)}px`);
      }
    }
    return small;
  }, MIN_TARGET_PX);
}

// How many pixels the page is wider than the screen.
function sidewaysOverflow(page) {
  return page.evaluate(() => Math.max(0, document.documentElement.scrollWidth - window.innerWidth));
}

// The pairs of neighbouring x-axis labels of the chart on the canvas that overlap,
// as drawn: ["a | b"].
function overlappingLabels(page, canvasId) {
  return page.evaluate((id) => {
    const chart = window.Chart && window.Chart.getChart(id);
    if (!chart) return [];
    const scale = chart.scales.x;
    const ctx = chart.ctx;
    ctx.save();
    ctx.font = window.Chart.helpers.toFont(scale.options.ticks.font).string;
    const boxes = scale.ticks.map((tick, i) => {
      const width = ctx.measureText(String(tick.label)).width;
      const x = scale.getPixelForTick(i);
      return { label: String(tick.label), left: x - width / 2, right: x + width / 2 };
    });
    ctx.restore();
    boxes.sort((a, b) => a.left - b.left);
    const overlaps = [];
    for (let i = 1; i < boxes.length; i++) {
      if (boxes[i].left < boxes[i - 1].right) overlaps.push(boxes[i - 1].label + ' | ' + boxes[i].label);
    }
    return overlaps;
  }, canvasId);
}

module.exports = { PHONE, DESKTOP, MIN_TARGET_PX, axeFindings, smallTargets, sidewaysOverflow, overlappingLabels };
