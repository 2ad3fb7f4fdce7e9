// Draws the report page from the JSON beside it: summary, tables, and per component its top genes,
// its factor values coloured by an annotation column, and the heatmap of its genes x samples.
"use strict";

const DATA = JSON.parse(document.getElementById("report-data").textContent);
const CATEGORY_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
                          "#17becf", "#bcbd22", "#7f7f7f", "#393b79", "#ad494a", "#637939", "#843c39",
                          "#5254a3", "#8ca252", "#bd9e39", "#d6616b", "#7b4173", "#3182bd"];
const MISSING_COLOUR = "#d0d4d8";
const PLAIN_COLOUR = "#3a5f8a";
const NUMERIC_STOPS = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];  // viridis
const FACTOR_HEIGHT = 130;
const STRIP_HEIGHT = 12;
const HEATMAP_ROW = 10;  // pixels per gene row, as the gene names beside it
const BAR_ROW = 15;
// adjusted p values from here on are shown as no evidence of an association
const SIGNIFICANT = 0.05;

let colourBy = -1;  // index into DATA.annotations, -1: none
let showUnstable = false;  // consensus components below the frequency threshold
const redraws = [];  // tables to redraw when the components shown change
const COMPONENTS = Object.fromEntries(DATA.components.map(c => [String(c.id), c]));
// numeric columns of whole numbers that may be codes of groups (batches) or the samples' numbers:
// the badge beside their name, with the column's note
const HINT_BADGES = {codes: "codes?", order: "sample numbers?"};
const COLUMN_BADGES = Object.fromEntries(DATA.annotations.filter(a => HINT_BADGES[a.hint])
  .map(a => [a.name, {text: HINT_BADGES[a.hint], note: a.note}]));

function visible(component) {
  return showUnstable || !component.unstable;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

function svgEl(tag, attrs) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
  return node;
}

// "1.50e-6" as "1.5e-6", "2.00" as "2"
function trimmed(text) {
  const [mantissa, exponent] = text.split("e");
  const short = mantissa.includes(".") ? mantissa.replace(/\.?0+$/, "") : mantissa;
  return exponent === undefined ? short : short + "e" + exponent;
}

function fmt(value, digits) {
  if (value === null || value === undefined || !isFinite(value)) return "n/a";
  return trimmed(Number(value).toPrecision(digits || 3));
}

// a p value with its 3 digits, small ones as powers of ten (5.97e-6, not 0.00000597)
function pValue(value) {
  return Number.isFinite(value) && value > 0 && value < 1e-3 ? trimmed(value.toExponential(2)) : fmt(value, 3);
}

// ------------------------------------------------------------ colours of the samples

function numericColour(t) {
  const x = Math.min(Math.max(t, 0), 1) * (NUMERIC_STOPS.length - 1);
  const i = Math.min(Math.floor(x), NUMERIC_STOPS.length - 2);
  const f = x - i;
  const c = NUMERIC_STOPS[i].map((v, j) => Math.round(v + f * (NUMERIC_STOPS[i + 1][j] - v)));
  return "rgb(" + c.join(",") + ")";
}

function numericRange(values) {
  let lo = Infinity, hi = -Infinity;
  for (const v of values) if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  return [lo, hi];
}

function sampleColours() {
  const n = DATA.samples.length;
  if (colourBy < 0) return new Array(n).fill(PLAIN_COLOUR);
  const column = DATA.annotations[colourBy];
  if (column.kind === "groups") {
    return column.values.map(v => v < 0 ? MISSING_COLOUR : CATEGORY_COLOURS[v % CATEGORY_COLOURS.length]);
  }
  const [lo, hi] = numericRange(column.values);
  return column.values.map(v => v === null ? MISSING_COLOUR : numericColour(hi > lo ? (v - lo) / (hi - lo) : 0.5));
}

function annotationText(i) {
  if (colourBy < 0) return "";
  const column = DATA.annotations[colourBy];
  const v = column.values[i];
  if (column.kind === "groups") return column.name + ": " + (v < 0 ? "missing or left out" : column.groups[v]);
  return column.name + ": " + (v === null ? "missing" : fmt(v, 4));
}

function drawLegend() {
  const legend = document.getElementById("legend");
  legend.replaceChildren();
  if (colourBy < 0) return;
  const column = DATA.annotations[colourBy];
  if (column.kind === "groups") {
    column.groups.forEach((g, i) => legend.append(el("span", {},
      el("span", {class: "swatch", style: "background:" + CATEGORY_COLOURS[i % CATEGORY_COLOURS.length]}), g)));
  } else {
    const [lo, hi] = numericRange(column.values);
    const stops = NUMERIC_STOPS.map(c => "rgb(" + c.join(",") + ")").join(",");
    legend.append(el("span", {}, fmt(lo, 4) + " ",
      el("span", {class: "scale", style: "background:linear-gradient(to right," + stops + ")"}), " " + fmt(hi, 4)));
  }
  // the samples of a group too small for the tests are drawn as missing ones: the legend says so
  const leftOut = column.kind === "groups" && (column.note || "").startsWith("left out");
  legend.append(el("span", {}, el("span", {class: "swatch", style: "background:" + MISSING_COLOUR}),
    leftOut ? "missing, or " + column.note : "missing"));
}

// ------------------------------------------------------------ pictures of one component

function sampleOrder(factor) {
  // ascending factor value, ties in sample order: the same order as the heatmap's columns
  return factor.map((v, i) => [v === null ? 0 : v, i]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map(p => p[1]);
}

function prepareCanvas(canvas, height, laidOut) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(laidOut, 100);
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  canvas.style.height = height + "px";
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return [ctx, width];
}

// WIDTHS: the canvas's and the strip's, as laid out
function drawFactor(component, canvas, strip, colours, widths) {
  const factor = component.factor;
  const order = component.order;
  const n = order.length;
  const [ctx, width] = prepareCanvas(canvas, FACTOR_HEIGHT, widths[0]);
  let lo = 0, hi = 0;
  for (const v of factor) if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (hi === lo) { hi += 1; lo -= 1; }
  const pad = 6;
  const y = v => pad + (hi - v) / (hi - lo) * (FACTOR_HEIGHT - 2 * pad);
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, FACTOR_HEIGHT);
  ctx.strokeStyle = "#c4cad0";
  ctx.beginPath();
  ctx.moveTo(0, y(0)); ctx.lineTo(width, y(0));
  ctx.stroke();
  const step = width / n;
  const radius = Math.max(1.5, Math.min(3.5, step * 0.45));
  for (let r = 0; r < n; r++) {
    const i = order[r];
    const v = factor[i] === null ? 0 : factor[i];
    ctx.fillStyle = colours[i];
    ctx.beginPath();
    ctx.arc((r + 0.5) * step, y(v), radius, 0, 2 * Math.PI);
    ctx.fill();
  }
  component.range.replaceChildren(el("span", {text: fmt(hi, 3)}), el("span", {text: "factor value per sample, sorted"}),
                                  el("span", {text: fmt(lo, 3)}));
  canvas.dataset.drawn = "1";
  const [sctx] = prepareCanvas(strip, STRIP_HEIGHT, widths[1]);
  for (let r = 0; r < n; r++) {
    sctx.fillStyle = colours[order[r]];
    sctx.fillRect(r * step, 0, Math.ceil(step), STRIP_HEIGHT);
  }
  strip.dataset.drawn = "1";
}

function showTip(event, text) {
  const tip = document.getElementById("tip");
  tip.textContent = text;
  tip.style.display = "block";
  // beside the pointer, on the side where it fits: the samples at the right end stay readable
  const width = tip.offsetWidth, right = document.documentElement.clientWidth;
  tip.style.left = Math.max(0, event.clientX + 14 + width > right ? event.clientX - 14 - width : event.clientX + 14) + "px";
  tip.style.top = (event.clientY + 12) + "px";
}

function hideTip() { document.getElementById("tip").style.display = "none"; }

function sampleAt(component, event, target) {
  const box = target.getBoundingClientRect();
  const r = Math.floor((event.clientX - box.left) / box.width * component.order.length);
  return component.order[Math.min(Math.max(r, 0), component.order.length - 1)];
}

function topGenesSvg(component) {
  const top = component.top;
  const width = 330, nameWidth = 122, valueWidth = 44;
  const height = Math.max(top.length, 1) * BAR_ROW + 22;
  const svg = svgEl("svg", {width: width, height: height, viewBox: "0 0 " + width + " " + height, role: "img"});
  const largest = Math.max(...top.map(t => Math.abs(t[1])), 1e-300);
  const barSpace = width - nameWidth - valueWidth;
  const zero = nameWidth + (top.some(t => t[1] < 0) ? barSpace / 2 : 0);
  const scale = (top.some(t => t[1] < 0) ? barSpace / 2 : barSpace) / largest;
  top.forEach(([gene, value], i) => {
    const yTop = i * BAR_ROW + 2;
    const name = svgEl("text", {x: nameWidth - 4, y: yTop + 10, "text-anchor": "end", "font-size": 10});
    name.textContent = gene.length > 20 ? gene.slice(0, 19) + "\u2026" : gene;
    const title = svgEl("title", {});
    title.textContent = gene + ": loading " + fmt(value, 4);
    name.append(title);
    const x = value >= 0 ? zero : zero + value * scale;
    const bar = svgEl("rect", {x: x, y: yTop, width: Math.max(Math.abs(value) * scale, 1), height: BAR_ROW - 4,
                               fill: value >= 0 ? "#c0392b" : "#2e6da4"});
    bar.append(title.cloneNode(true));
    const label = svgEl("text", {x: width - 2, y: yTop + 10, "text-anchor": "end", "font-size": 10, fill: "#5b6773"});
    label.textContent = fmt(value, 3);
    svg.append(name, bar, label);
  });
  const axis = svgEl("line", {x1: zero, x2: zero, y1: 0, y2: top.length * BAR_ROW, stroke: "#888"});
  const caption = svgEl("text", {x: nameWidth, y: height - 4, "font-size": 10, fill: "#5b6773"});
  caption.textContent = "loading, on the readable scale";
  const why = svgEl("title", {});
  why.textContent = "each component's factor values scaled to root-mean-square 1 and its loadings inversely: " +
    "the product, and so the fit, is unchanged";
  caption.append(why);
  svg.append(axis, caption);
  return svg;
}

function componentCard(component) {
  const small = component.small;
  const head = el("div", {class: "head"},
    el("h3", {text: "Component " + component.id}),
    el("span", {text: component.words}),
    // a consensus component's share is of the variance of the genes of its best gene count
    el("span", {class: "muted", text: component.genes + " genes, " + component.samples + " samples" +
      (component.share !== "n/a" && !component.best_count ? ", " + component.share + " of the variance" : "") +
      (component.frequency !== null ? ", found in " + Math.round(component.frequency * 100) + "% of replicates" +
        (component.best_count ? " at " + component.best_count + " genes" : "") : "") +
      (component.share !== "n/a" && component.best_count ? ", " + component.share + " of their variance" : "")}),
    small ? el("span", {class: "badge", text: "fewer than 3 genes or samples"}) : null,
    component.call && component.call !== "stable" ? el("span", {class: "badge", text: component.call}) : null);
  const card = el("section", {class: "component" + (small ? " small" : "") + (component.unstable ? " unstable" : ""),
                              id: "component-" + component.id}, head);
  if (component.best) card.append(el("div", {class: "muted", text: "Strongest association: " + component.best}));
  if (component.notes.length) card.append(el("div", {class: "muted", text: "Notes: " + component.notes.join("; ")}));
  const genesPanel = el("div", {}, el("div", {class: "muted", text: "Top genes by |loading| (of " + component.genes + ")"}),
                        topGenesSvg(component));
  const plots = el("div", {class: "plots"});
  const factorCanvas = el("canvas", {class: "factor", "aria-label": "factor values of component " + component.id});
  const strip = el("canvas", {class: "strip"});
  component.range = el("div", {class: "label range", style: "height:" + FACTOR_HEIGHT + "px"});
  plots.append(component.range, factorCanvas,
               el("div", {class: "label", text: "colour"}), strip);
  const hover = (event, target) => {
    const i = sampleAt(component, event, target);
    const note = annotationText(i);
    showTip(event, DATA.samples[i] + "\nfactor value " + fmt(component.factor[i], 4) + (note ? "\n" + note : ""));
  };
  factorCanvas.addEventListener("mousemove", e => hover(e, factorCanvas));
  strip.addEventListener("mousemove", e => hover(e, strip));
  factorCanvas.addEventListener("mouseleave", hideTip);
  strip.addEventListener("mouseleave", hideTip);
  if (component.heatmap) {
    const h = component.heatmap;
    const names = el("div", {class: "genenames"});
    h.genes.forEach(g => names.append(el("div", {text: g, title: g})));  // cut with an ellipsis: whole on hover
    const image = el("img", {class: "heatmap", alt: "heatmap of the data of component " + component.id,
                             src: "data:image/png;base64," + h.png, style: "height:" + h.genes.length * HEATMAP_ROW + "px"});
    image.addEventListener("mousemove", event => {
      const box = image.getBoundingClientRect();
      const row = Math.min(Math.floor((event.clientY - box.top) / box.height * h.genes.length), h.genes.length - 1);
      const i = sampleAt(component, event, image);
      const note = annotationText(i);
      showTip(event, h.genes[row] + " (loading " + fmt(h.loadings[row], 3) + ")\n" + DATA.samples[i] +
              (note ? "\n" + note : ""));
    });
    image.addEventListener("mouseleave", hideTip);
    plots.append(names, image,
      el("div", {}), el("div", {class: "muted", text: "data of its " + h.genes.length + " strongest genes (rows, by loading)" +
        " x samples (columns, in the order of the factor values); each gene centred and scaled, blue low, red high," +
        " saturating at \u00b1" + DATA.clip + " sd"}));
  } else {
    plots.append(el("div", {}), el("div", {class: "muted", text: "no heatmap: the expression data was not given or found (--data)"}));
  }
  card.append(el("div", {class: "panels"}, genesPanel, plots));
  component.canvas = factorCanvas;
  component.strip = strip;
  return card;
}

// The cards shown, drawn anew (a hidden one is drawn when it is shown). Every width is read before
// anything is drawn: a width read after a card was drawn would lay the whole page out again, once
// for every card (1.5 s for the 631 unstable components of ALL).
function drawAll() {
  const colours = sampleColours();
  const shown = DATA.components.filter(visible);
  const widths = shown.map(c => [c.canvas.clientWidth, c.strip.clientWidth]);
  shown.forEach((c, i) => drawFactor(c, c.canvas, c.strip, colours, widths[i]));
  drawLegend();
  measureBar();
}

// the sticky column titles and the cards' anchors sit below the bar, which wraps on narrow windows
// (and with a long legend, or the genes found)
function measureBar() {
  const bar = document.querySelector(".bar");
  if (bar) document.body.style.setProperty("--bar-height", bar.offsetHeight + "px");
}

// ------------------------------------------------------------ finding a gene

const SUGGESTIONS = 12;  // names offered when none is the one typed

// Which components hold the gene named QUERY (any case): among those shown, with its rank and
// loading; the others (unstable, hidden) counted. Names that contain QUERY when none is it.
function geneHits(query) {
  const wanted = query.trim().toLowerCase();
  const box = document.getElementById("gene-hits");
  box.textContent = "";
  if (!wanted) return;
  const ids = [];
  DATA.gene_names.forEach((g, i) => { if (g.toLowerCase() === wanted) ids.push(i); });
  if (!ids.length) {
    const near = DATA.gene_names.filter(g => g.toLowerCase().includes(wanted)).sort().slice(0, SUGGESTIONS);
    box.append(el("span", {class: "muted", text: near.length ? "no gene of that name; names holding it: " :
      "no component holds a gene of that name"}));
    for (const g of near) {
      const button = el("button", {type: "button", class: "suggestion", text: g});
      button.addEventListener("click", () => { document.getElementById("gene-search").value = g; geneHits(g); });
      box.append(button);
    }
    return;
  }
  // a component is searched by its strongest genes, an unstable consensus component by its top ones
  const partial = DATA.components.find(c => !c.unstable && c.searched < c.genes);
  const partialUnstable = DATA.components.find(c => c.unstable && c.searched < c.genes);
  for (const id of ids) {
    const name = DATA.gene_names[id];
    const found = [];
    let hidden = 0;
    for (const c of DATA.components) {
      const rank = c.gene_ids.indexOf(id);
      if (rank < 0) continue;
      if (!visible(c)) { hidden++; continue; }
      found.push([c, rank]);
    }
    const line = el("div", {class: "hit"}, el("strong", {text: name + ": "}));
    if (!found.length) line.append(el("span", {class: "muted", text: "in no component shown"}));
    found.forEach(([c, rank], n) => {
      const loading = c.top[rank] ? ", loading " + fmt(c.top[rank][1], 3) : "";
      line.append(n ? ", " : "", el("a", {href: "#component-" + c.id, text: "component " + c.id}),
        " (rank " + (rank + 1) + " of " + c.genes + loading + ")");
    });
    if (hidden) line.append(el("span", {class: "muted", text: "; and " + hidden + " unstable component" +
      (hidden > 1 ? "s" : "") + " (tick the box to show them)"}));
    box.append(line);
  }
  const searched = [partial ? "a component is searched by its " + partial.searched + " strongest genes" : null,
    partialUnstable ? "an unstable one by its " + partialUnstable.searched + " strongest" : null].filter(Boolean);
  if (searched.length) box.append(el("div", {class: "muted", text: searched.join("; ")}));
}

// ------------------------------------------------------------ tables

// A table whose rows can be sorted by clicking a column title; keep(row) filters them and at most
// limit() rows are shown. Returns the function that redraws the body.
function sortable(table, rows, columns, render, keep, limit) {
  const head = el("tr", {});
  const body = el("tbody", {});
  let state = {key: null, desc: false};
  const fill = () => {
    const kept = rows.filter(keep || (() => true));
    body.replaceChildren(...kept.slice(0, limit ? limit() : kept.length).map(render));
    return kept.length;
  };
  columns.forEach(col => {
    const th = el("th", {text: col.label, title: "sort by " + col.label, "data-key": col.key, tabindex: "0"});
    // from the keyboard too: Enter or Space on a focused title sorts as a click does
    th.addEventListener("keydown", event => {
      if (event.key === "Enter" || event.key === " ") { event.preventDefault(); th.click(); }
    });
    th.addEventListener("click", () => {
      state = {key: col.key, desc: state.key === col.key ? !state.desc : !!col.desc};
      const sign = state.desc ? -1 : 1;
      rows.sort((a, b) => {
        const x = col.value(a), y = col.value(b);
        const xm = x === null || x === undefined || (typeof x === "number" && isNaN(x));
        const ym = y === null || y === undefined || (typeof y === "number" && isNaN(y));
        if (xm || ym) return xm - ym;
        return (x < y ? -1 : x > y ? 1 : 0) * sign;
      });
      head.querySelectorAll("th").forEach(h => h.removeAttribute("data-sorted"));
      th.setAttribute("data-sorted", state.desc ? "desc" : "asc");
      fill();
    });
    head.append(th);
  });
  table.append(el("thead", {}, head), body);
  fill();
  return fill;
}

function numberOrNull(text) {
  const v = parseFloat(text);
  return isNaN(v) ? null : v;
}

function componentTable() {
  const consensus = DATA.kind === "consensus";
  const columns = [
    {key: "id", label: "component", value: c => numberOrNull(c.id) ?? c.id},
    {key: "words", label: "form", value: c => c.words},
    {key: "genes", label: "genes", value: c => c.genes, desc: true},
    {key: "samples", label: "samples", value: c => c.samples, desc: true},
    {key: "share", label: "share of variance", value: c => numberOrNull(c.share), desc: true},
  ];
  if (consensus) {
    columns.push({key: "call", label: "call", value: c => ["stable", "borderline", "unstable"].indexOf(c.call)});
    columns.push({key: "frequency", label: "frequency", value: c => c.frequency, desc: true});
    columns.push({key: "stability", label: "stability", value: c => numberOrNull(c.stability), desc: true});
  }
  if (DATA.annotations.length) {
    columns.push({key: "best", label: "strongest association", value: c => c.best_q ?? null});
  }
  columns.push({key: "notes", label: "notes", value: c => c.notes.join("; ")});
  const table = el("table", {class: "grid", id: "component-table"});
  redraws.push(sortable(table, DATA.components.slice(), columns, c => {
    const tr = el("tr", {class: c.small ? "small" : "", "data-component": c.id});
    tr.append(el("td", {class: "num"}, el("a", {href: "#component-" + c.id, text: String(c.id)})));
    tr.append(el("td", {}, c.words, c.small ? el("span", {class: "badge", text: "fewer than 3 genes or samples"}) : null));
    tr.append(el("td", {class: "num", text: String(c.genes)}), el("td", {class: "num", text: String(c.samples)}),
              el("td", {class: "num", text: c.share}));
    if (consensus) {
      tr.append(el("td", {text: c.call}),
                el("td", {class: "num", text: c.frequency === null ? "n/a" : fmt(c.frequency, 2)}),
                el("td", {class: "num", text: c.stability}));
    }
    if (DATA.annotations.length) tr.append(el("td", {text: c.best || "none"}));
    tr.append(el("td", {text: c.notes.filter(n => !n.startsWith("fewer than 3")).join("; ")}));
    return tr;
  }, visible));
  return table;
}

function associationColumns() {
  return [
    {key: "component", label: "component", value: r => numberOrNull(r.component) ?? r.component},
    {key: "annotation", label: "annotation", value: r => r.annotation},
    {key: "reading", label: "what goes with what", value: r => r.reading},
    {key: "samples", label: "samples", value: r => r.samples, desc: true},
    {key: "p", label: "p value", value: r => r.p},
    {key: "q", label: "adjusted p", value: r => r.q},
  ];
}

function associationRow(r) {
  // a consensus component that is not stable says so wherever its associations are listed
  const call = (COMPONENTS[String(r.component)] || {}).call;
  const weak = !(r.q < SIGNIFICANT);
  const hint = COLUMN_BADGES[r.annotation];
  return el("tr", {"data-annotation": r.annotation, class: weak ? "weak" : ""},
    el("td", {class: "num"}, el("a", {href: "#component-" + r.component, text: String(r.component)}),
       call && call !== "stable" ? el("span", {class: "badge", text: call}) : null),
    el("td", {}, r.annotation, hint ? el("span", {class: "badge", title: hint.note, text: hint.text}) : null),
    el("td", {text: r.reading}), el("td", {class: "num", text: String(r.samples)}),
    // the 3 digits the values carry (those of associations.tsv): fewer would round them twice
    el("td", {class: "num", text: pValue(r.p)}),
    el("td", {class: "num"}, pValue(r.q), weak ? el("span", {class: "aside", text: " (not significant)"}) : null));
}

// The strongest component of every annotation column (among the components shown).
function bestTable() {
  const table = el("table", {class: "grid", id: "best-table"});
  const rows = () => {
    const seen = new Set();
    return DATA.associations.filter(r => {
      if (!visible(COMPONENTS[String(r.component)]) || seen.has(r.annotation)) return false;
      seen.add(r.annotation);
      return true;
    });
  };
  const shown = rows();
  const redraw = sortable(table, shown, associationColumns(), associationRow);
  redraws.push(() => { shown.splice(0, shown.length, ...rows()); redraw(); });
  return table;
}

function associationTable() {
  const wrap = el("div", {});
  const table = el("table", {class: "grid", id: "association-table"});
  let limit = DATA.associations_shown;
  const filter = el("select", {id: "association-filter"}, el("option", {value: "", text: "every column"}));
  for (const a of DATA.annotations) if (a.kind !== "skipped") filter.append(el("option", {value: a.name, text: a.name}));
  const keep = r => visible(COMPONENTS[String(r.component)]) && (!filter.value || r.annotation === filter.value);
  const more = el("button", {type: "button"});
  const redraw = sortable(table, DATA.associations.slice(), associationColumns(), associationRow, keep, () => limit);
  const refresh = () => {
    const kept = redraw();
    more.textContent = "show all " + kept + " rows";
    more.style.display = kept > limit ? "" : "none";
  };
  more.addEventListener("click", () => { limit = Infinity; refresh(); });
  filter.addEventListener("change", refresh);
  table.querySelectorAll("th").forEach(th => th.addEventListener("click", refresh));
  redraws.push(refresh);
  refresh();
  wrap.append(el("label", {}, "Annotation: ", filter), table, more);
  return wrap;
}

// ------------------------------------------------------------ summary

function progressSvg(progress) {
  const width = 420, height = 120, left = 34, bottom = 22;
  const svg = svgEl("svg", {width: width, height: height, role: "img", id: "progress"});
  const its = progress.it, ks = progress.K;
  const maxIt = Math.max(its[its.length - 1], 1), maxK = Math.max(...ks, 1);
  const x = it => left + it / maxIt * (width - left - 8);
  const y = k => 6 + (1 - k / maxK) * (height - bottom - 6);
  let path = "M" + x(its[0]) + "," + y(ks[0]);
  for (let i = 1; i < its.length; i++) path += " H" + x(its[i]) + " V" + y(ks[i]);
  svg.append(svgEl("path", {d: path, fill: "none", stroke: "#1f5fa8", "stroke-width": 1.5}));
  svg.append(svgEl("line", {x1: left, x2: width - 8, y1: y(0), y2: y(0), stroke: "#888"}));
  svg.append(svgEl("line", {x1: left, x2: left, y1: 6, y2: y(0), stroke: "#888"}));
  const labels = [[left - 4, y(maxK) + 4, String(maxK), "end"], [left - 4, y(0), "0", "end"],
                  [left, height - 6, "0", "start"], [width - 8, height - 6, String(maxIt), "end"],
                  [(left + width) / 2, height - 6, "iteration", "middle"]];
  for (const [lx, ly, text, anchor] of labels) {
    const t = svgEl("text", {x: lx, y: ly, "font-size": 10, "text-anchor": anchor, fill: "#5b6773"});
    t.textContent = text;
    svg.append(t);
  }
  const t = svgEl("text", {x: 4, y: 12, "font-size": 10, fill: "#5b6773"});
  t.textContent = "K";
  svg.append(t);
  return svg;
}

function build() {
  const root = document.getElementById("report");
  root.append(el("header", {class: "top"},
    el("h1", {text: "Components of " + DATA.dir}),
    el("span", {class: "kind", id: "kind", text: DATA.kind_words}),
    DATA.kind === "run" && DATA.components.length ? el("p", {class: "muted", id: "one-fit", text: "One fit of the " +
      "model: a run with another seed (drawn from the clock) can find other components. sparsefactor-consensus " +
      "fits many at several gene counts and says which components hold."}) : null));
  const select = el("select", {id: "colour-by"}, el("option", {value: "-1", text: "nothing (one colour)"}));
  DATA.annotations.forEach((a, i) => {
    if (a.kind !== "skipped") select.append(el("option", {value: String(i), text: a.name}));
  });
  // start with the column of the strongest association among the components shown
  const first = DATA.associations.find(r => visible(COMPONENTS[String(r.component)]));
  if (first) {
    colourBy = DATA.annotations.findIndex(a => a.name === first.annotation);
    select.value = String(colourBy);
  }
  select.addEventListener("change", () => { colourBy = parseInt(select.value, 10); drawAll(); });
  const usable = DATA.annotations.some(a => a.kind !== "skipped");  // else a choice of one: nothing
  const bar = el("div", {class: "bar"},
    usable ? el("label", {}, "Colour samples by ", select) : null,
    el("div", {class: "legend", id: "legend"}));
  if (!DATA.annotations.length) {
    bar.append(el("span", {class: "muted", text: "no annotations: give --annotations FILE to colour the samples by what you know of them"}));
  } else if (!usable) {
    bar.append(el("span", {class: "muted", text: "no annotation column can colour the samples: the notes under " +
      "Annotations say why"}));
  }
  const unstable = DATA.components.filter(c => c.unstable).length;
  if (unstable) {
    const box = el("input", {type: "checkbox", id: "show-unstable"});
    box.addEventListener("change", () => {
      showUnstable = box.checked;
      document.body.classList.toggle("show-unstable", showUnstable);
      redraws.forEach(f => f());
      const search = document.getElementById("gene-search");
      if (search) geneHits(search.value);
      drawAll();
    });
    bar.append(el("label", {}, box, " show the " + unstable + " unstable component" + (unstable > 1 ? "s" : "") +
      " too"));
  }
  if (DATA.components.length) {
    const search = el("input", {type: "search", id: "gene-search", placeholder: "gene name",
                                "aria-label": "find a gene", autocomplete: "off"});
    search.addEventListener("input", () => { geneHits(search.value); measureBar(); });
    bar.append(el("label", {}, "Find a gene ", search), el("div", {id: "gene-hits"}));
  }
  root.append(bar);
  const main = el("main", {});
  root.append(main);

  main.append(el("h2", {text: "Summary"}));
  const facts = el("dl", {class: "facts"});
  for (const [key, value] of DATA.facts) facts.append(el("dt", {text: key}), el("dd", {text: value}));
  const summary = el("div", {class: "summary"}, facts);
  if (DATA.progress) summary.append(el("div", {}, el("div", {class: "muted", text: "components K over the iterations"}),
                                         progressSvg(DATA.progress)));
  main.append(summary);
  if (DATA.notes.length) {
    const list = el("ul", {class: "notes"});
    DATA.notes.forEach(n => list.append(el("li", {text: n})));
    main.append(list);
  }
  if (DATA.annotation_summary) {
    const details = el("details", {}, el("summary", {text: "Annotations: " + DATA.annotation_summary}));
    const list = el("ul", {});
    DATA.annotation_notes.forEach(n => list.append(el("li", {text: n})));
    if (DATA.annotation_notes.length) details.append(list);
    main.append(details);
  }
  for (const [title, text] of DATA.details) main.append(el("details", {}, el("summary", {text: title}), el("pre", {text: text})));

  if (!DATA.components.length) {
    const consensus = DATA.kind === "consensus";
    main.append(el("div", {class: "empty", id: "no-components"},
      el("strong", {text: consensus ? "No consensus components: no replicate kept a component that could be matched."
                                    : "No components were kept (K = 0)."}),
      el("p", {text: consensus ? "consensus.txt above says what was tried and what to try next: smaller gene " +
        "counts (--genes-kept), where a small gene program holds a larger share, more runs, or --log2 for counts " +
        "and unlogged levels."
        : "Every component was removed during the fit, so there is nothing to show per component. " +
        "If the values are counts or unlogged levels, prepare the table again with --log2; otherwise keep " +
        "fewer, more variable genes (sparsefactor-prepare --top 500, say) or run sparsefactor-consensus, " +
        "which fits several gene counts and seeds."})));
  } else {
    if (DATA.associations.length) {
      main.append(el("h2", {text: "What the components go with"}),
        el("p", {class: "muted", text: "The strongest component of each annotation column, among the components " +
          "shown; a row whose adjusted p is " + SIGNIFICANT + " or more (grey, not significant) is no evidence that " +
          "the component goes with the column. Two groups are compared by " +
          "the AUC of the factor values (1: every sample of one group above every sample of the other), more groups " +
          "by Kruskal-Wallis and the best one-against-the-rest AUC, numbers by Spearman's correlation; for a " +
          "component that is 0 in most samples the p value of groups is exact (every choice of the group's samples " +
          "counted); p values are adjusted (Benjamini-Hochberg) for all " + DATA.associations.length +
          " tests together."}),
        bestTable(),
        el("details", {id: "all-associations"}, el("summary", {text: "Every component against every column, strongest first"}),
           associationTable()));
    }
    main.append(el("h2", {text: "Components"}),
      el("p", {class: "muted", text: "Click a column title to sort, a number to see the component."}), componentTable());
    main.append(el("h2", {text: "Each component"}));
    for (const c of DATA.components) {
      c.order = sampleOrder(c.factor);
      main.append(componentCard(c));
    }
  }
  main.append(el("h2", {text: "Files"}));
  const files = el("ul", {id: "files"});
  for (const [name, present] of DATA.files) {
    files.append(el("li", {}, present ? el("a", {href: encodeURI(name), text: name}) :
      el("span", {class: "muted", text: name + " (not written yet: sparsefactor-components writes it)"})));
  }
  if (DATA.result_files.length) files.append(el("li", {class: "muted", text: "result files: " + DATA.result_files.join(", ")}));
  main.append(files);
  drawAll();
  let resizeTimer = null;
  window.addEventListener("resize", () => { clearTimeout(resizeTimer); resizeTimer = setTimeout(drawAll, 150); });
  document.body.dataset.ready = "1";
}

build();
