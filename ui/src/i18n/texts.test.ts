import { afterEach, describe, expect, it } from 'vitest';
import { en } from './en';
import { zh } from './zh';
import { translate, t, useLanguageStore, TABLES } from './index';
import { RAIL, TOOL_IDS, LAYOUTS, WORKSPACE_DEFS } from '../stores/tools';
import { SKINS } from '../stores/skinStore';
import { DOC_CATEGORIES, DOC_PRESETS } from '../shell/newDocument';
import { FILTER_PRESETS } from '../develop/layersStore';

// The key groups as the text tables' key structure lists them: group (count): parts.
const GROUPS = [
  "studio (44): workspaces, studio, develop, retouch, design, browse, studioHint, developHint, retouchHint, designHint, browseHint, search, searchHint, resultCount, searchIntro, noResults, trySearch, keyHint, pin, unpin, pinLimit, pinned, focus, exitFocus, focusHint, startHint, needsDocument, needsImage, noUndo, needsMultiSelect, needsGroup, noRedo, running, commandFailed, fileMenu, tools, allTools, homeTitle, homeBody, local, homeSearch, continue, noRecent, presets",
  "shortcuts (62): desc.commandSearch, desc.focus, desc.compare, desc.new, desc.batch, desc.autoEnhance, desc.pen, desc.stamp, desc.warp, desc.healing, desc.group, desc.ungroup, desc.rect, desc.ellipse, desc.line, desc.arrow, desc.fill, desc.gradient, desc.lasso, desc.layers, desc.panel.layers, desc.panel.properties, desc.panel.adjust, desc.panel.color, desc.panel.lut, desc.panel.looks, desc.panel.history, desc.panel.browse, desc.workspace.studio, desc.workspace.develop, desc.workspace.retouch, desc.workspace.design, desc.workspace.browse, cat.edit, cat.file, cat.tools, cat.ui, cat.view, desc.brush, desc.close, desc.colorPicker, desc.crop, desc.delete, desc.quickSave, desc.eraser, desc.export, desc.hand, desc.open, desc.openProject, desc.redo, desc.reopenTab, desc.save, desc.saveProject, desc.select, desc.showShortcuts, desc.text, desc.undo, desc.zoomIn, desc.zoomOut, desc.zoomReset, desc.zoomTool, title",
  "about (10): desc, feat1, feat2, feat3, feat4, feat5, features, oss, ossDesc, viewLicenses",
  "adjust (22): auto, autoHint, scope.label, scope.layer, scope.below, scope.layerHint, scope.belowHint, scope.belowWarning, scope.history, scope.exportHint, autoRunning, blur, brightness, contrast, exposure, grayscale, invert, noLayer, pyramidHint, reset, saturation, sepia",
  "app (60): confirmCloseDirty, cropApply, cropHelp, exitCancel, exitConfirm, exitDirect, exitSave, exitTitle, exitSaveProject, exitProjectConfirm, exitSaving, exitSaveIncomplete, exitNewEdits, closeNewEdits, history.adjustCurves, history.adjustMask, history.adjustHSL, history.adjustLevels, history.adjustProperty, history.adjustShadowHighlight, history.adjustDevelop, history.selectTool, history.aiCutout, history.aiSubjectMask, history.aiBackgroundMask, history.rebuildAiMask, history.applyPreset, history.autoIcc, history.closeTab, history.reopenTab, history.reopenUnavailable, history.colorPicked, history.createBlank, history.deleteLayer, history.dragAddLayer, history.dragNewDoc, history.duplicateLayer, history.exportImage, history.exposure, history.loadProject, history.magicDenoise, history.magicDenoiseLight, history.magicDenoiseStrong, history.pyramidTab, history.renameLayer, history.resetFilters, history.saveImage, history.saveProject, history.started, history.switchTab, history.canvasEdit, openFailed, history.psdImport, history.psdExport, history.openTab, history.layers, history.bytes, history.noDescription, history.adjustEffects, history.autosaveRestored",
  "project (16): canvasNotReady, invalidSaveType, cannotOverwriteSource, missingSnapshot, bmpDisabled, badProjectTabs, loadDirtyConfirm, loadDirtySave, loadDirtyDiscard, loadSaveNotCompleted, loadDirtyRaced, loadFailed, saveFailed, loadDirtyConfirmOne, documentLost, missingFiles",
  "develop (11): raw, detail, effects, temperature, tint, distortion, chromaticAberration, sharpen, noiseReduction, vignette, grain",
  "dam (48): allTags, emptyHint, listFailed, noImages, pickFolder, clearFilter, flagPick, flagReject, colorLabel, folderTree, expandFolder, collapseFolder, allLabels, flagFilter, allFlags, label.red, label.yellow, label.green, label.blue, label.purple, csv.success, csv.failed, view.grid, view.table, sheet.file, sheet.rating, sheet.tags, csv.export, csv.saveTitle, exif.title, exif.search, exif.clear, exif.camera, exif.lens, exif.isoMin, exif.isoMax, exif.takenAfter, exif.takenBefore, exif.hitCount, exif.searchFailed, exif.filterActive, batch.selectMode, batch.selected, batch.setRating, batch.tagsPlaceholder, batch.applyTags, batch.working, batch.result",
  "tabs (10): browse, addLayer, adjust, color, history, layers, looks, lut, properties, title",
  "pathGrant (4): title, message, declined, declinedSave",
  "icc (18): title, loading, loadProfile, embedded, file, removeProfile, applying, apply, openFirst, noPixels, noPixelObject, notUint8, badDimensions, targetMissing, targetChanged, converted, embeddedFilename, help",
  "layout (4): single, h2, v2, grid2x2",
  "general (16): rulerUnitHint, clearHistory, close, cancel, save, drop, exitFullscreen, fullscreen, loading, maximize, minimize, remove, recentEmpty, recentTitle, rulerUnit, untitled",
  "batch (29): filterRaw, filterAllImages, addFiles, allImages, builtIn, cancelBtn, cancelled, clear, current, custom, customCube, empty, failed, finished, followGlobal, images, loading, lutHelp, none, off, overrideLut, rawImages, removeCustomLut, retry, startBtn, strength, succeeded, title, refused",
  "canvas (2): placeholder, textDefault",
  "color (10): apply, converted, converting, embedded, file, help, load, noImage, remove, title",
  "curves (5): help, input, output, reset, title",
  "exif (9): aperture, camera, focalLength, iso, lens, shutter, size, takenAt, title",
  "export (69): btn, cancel, exporting, failed, filename, fmt.bmp.desc, fmt.jpg.desc, fmt.png.desc, fmt.tiff.desc, fmt.webp.desc, format, fullres, fullresDesc, fullresDescInline, fullresDescInlineLossless, fullresFailed, fullresSizeFallback, quality, success, successDetail, title, artist, copyright, metadata, metadata.preserve_all, metadata.shooting_only, metadata.remove_gps, metadata.remove_all, mode.title, mode.canvasDesc, mode.fullresDesc, mode.fullresDescLossless, mode.unsupportedPrefix, mode.unsupported.basic, mode.unsupported.masks, mode.unsupported.textLayers, mode.unsupported.crop, mode.unsupportedJoiner, mode.notCanonical, mode.preserveAllJpegOnly, percent, pixels, position.top_left, position.top, position.top_right, position.left, position.center, position.right, position.bottom_left, position.bottom, position.bottom_right, preventUpscale, resize, resize.original, resize.long_edge, resize.short_edge, resize.exact, resize.percentage, template, template.original, template.web2048, template.instagram, template.story, templateName, templateSave, watermark, watermarkEnable, watermarkText, mode.canvasNoMetadata",
  "histogram (7): downsample, ds1, ds2, ds4, ds8, pyramid, title",
  "history (5): noHistory, redoTip, snapshot, title, undoTip",
  "hsl (13): aqua, blue, green, hue, luminance, magenta, orange, purple, red, reset, saturation, title, yellow",
  "layer (21): menu.aiModel, menu.aiModelSwitchFailed, menu.aiSelectionFailed, menu.backgroundMask, menu.subjectMask, menu.backward, menu.orveloTools, menu.center, menu.cutout, menu.delete, menu.denoise, menu.denoiseLight, menu.denoiseMedium, menu.denoiseStrong, menu.duplicate, menu.forward, menu.hide, menu.lock, menu.rename, menu.show, menu.unlock",
  "layers (20): defaultImageName, defaultLayerName, import, fold, unfold, locked, newCircle, newRect, newText, noLayers, opacity, title, type.ellipse, type.group, type.i-text, type.image, type.layer, type.path, type.rect, type.text",
  "levels (8): inBlack, inGamma, inWhite, outBlack, outWhite, output, resetAll, title",
  "licenses (5): error, legalHint, loading, openRaw, title",
  "loading (3): ready, starting, timeout",
  "looks (17): applied, apply, builtIn, confirmDelete, delete, empty, export, exported, imported, importedHint, importedOk, importFile, myLooks, namePlaceholder, saveCurrent, tagsPlaceholder, title",
  "lut (14): browse, cube, description, drag, help, loadingPresets, parsing, pathError, presets, presetsFailed, remove, strength, title, untitled",
  "mask (32): addLinear, addPaint, addRadial, limit, overlay, paint, paintAdd, paintErase, paintHelp, paintStop, paintTitle, adjustments, contrast, delete, exposure, feather, invert, rebuild, rebuilding, rebuildFailed, saturation, temperature, title, selectSubject, selectBackground, radiusX, radiusY, startX, startY, endX, endY, tint",
  "newdoc (17): create, docName, error, height, landscape, openExisting, untitled, instaSquare, instaStory, orientation, portrait, presetDetails, print, screen, social, title, width",
  "pane (2): emptyHint, emptyTitle",
  "pip (4): close, open, reset, title",
  "presets (6): bw, cool, original, sepia, vibrant, vintage",
  "psd (1): exportFailed",
  "properties (20): blend.burn, blend.darken, blend.difference, blend.dodge, blend.exclusion, blend.hard, blend.lighten, blend.multiply, blend.normal, blend.overlay, blend.screen, blend.soft, blendMode, identity, noLayer, opacity, position, rotate, size, transform",
  "rp (3): basic, effects, tone",
  "effects (13): title, shadow, stroke, on, off, color, offsetX, offsetY, blur, width, glowPreset, glowHint, reset",
  "sh (6): highlightAmount, highlightWidth, reset, shadowAmount, shadowWidth, title",
  "skin (4): carbon, flag, riso, sumi",
  "status (8): ai, canvas, layers, notLoaded, tool, x, y, zoom",
  "tab (11): empty, limit, menu.close, menu.closeOthers, menu.closeRight, menu.reopen, stripLabel, tooltip.close, tooltip.dirty, tooltip.new, tooltip.reopen",
  "toolopt (14): addText, align, alignCenter, alignLeft, alignRight, bold, color, font, hasImage, italic, paneList, size, strength, underline",
  "tools (35): arrow, brush, clone, cloneHelp, crop, ellipse, eraser, eyedropper, fill, gradient, group, ungroup, group.draw, group.select, group.shapes, group.textColor, hand, healing, healingHelp, lasso, layers, line, magic, mask-paint, noSource, pen, pyramidUnavailable, rect, select, sourceSet, stamp, text, warp, warpHelp, zoom",
  "topbar (16): about, batch, export, language, loadProj, open, recent, redo, ruler.hide, ruler.show, save, savePsd, saveProj, shortcuts, undo, zoom",
  "welcome (10): dragDesc, newCanvas, newCanvasDesc, noHistory, openImage, openImageDesc, quickPresets, recent, subtitle, title",
  "compare (2): (the key itself), beforeAfter",
];

function listedKeys(): string[] {
  return GROUPS.flatMap((line) => {
    const m = /^([\w-]+) \((\d+)\): (.*)$/.exec(line)!;
    const keys = m[3].split(', ').map((part) => (part === '(the key itself)' ? m[1] : `${m[1]}.${part}`));
    expect(keys, m[1]).toHaveLength(Number(m[2]));
    return keys;
  });
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}|\{(\w+)\}/g)].map((m) => m[0]).sort();

// Every literal key handed to t() in the editor's sources.
const SOURCES = import.meta.glob(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

function keysUsedInSources(): Set<string> {
  const keys = new Set<string>();
  for (const text of Object.values(SOURCES)) for (const m of text.matchAll(/\bt\(\s*'([^'$]+)'/g)) keys.add(m[1]);
  return keys;
}

// Keys the code builds from its own tables.
function builtKeys(): string[] {
  return [
    ...TOOL_IDS.map((id) => `tools.${id}`),
    ...RAIL.flatMap((i) => (i.kind === 'separator' ? [i.labelKey] : [])),
    ...WORKSPACE_DEFS.flatMap((w) => [`studio.${w.id}`, `studio.${w.id}Hint`]),
    ...LAYOUTS.map((l) => l.labelKey),
    ...SKINS.map((s) => `skin.${s.id}`),
    ...DOC_CATEGORIES.map((c) => c.labelKey),
    ...DOC_PRESETS.flatMap((p) => (p.labelKey ? [p.labelKey] : [])),
    ...FILTER_PRESETS.map((p) => p.nameKey),
    ...[1, 2, 3, 4, 5].map((n) => `about.feat${n}`),
    'newdoc.portrait',
    'newdoc.landscape',
    'exif.camera', 'exif.lens', 'exif.aperture', 'exif.shutter', 'exif.iso', 'exif.focalLength', 'exif.takenAt', 'exif.size',
  ];
}

afterEach(() => useLanguageStore.getState().setLanguage('en'));

describe('text tables', () => {
  it('both tables hold exactly the listed keys', () => {
    const listed = listedKeys();
    expect(listed).toHaveLength(766);
    expect(new Set(listed).size).toBe(766);
    expect(Object.keys(en).sort()).toEqual([...listed].sort());
    expect(Object.keys(zh).sort()).toEqual([...listed].sort());
  });

  it('every key has a non-empty text with the same placeholders in both languages', () => {
    for (const key of Object.keys(en)) {
      expect(en[key].trim(), key).not.toBe('');
      expect(zh[key].trim(), key).not.toBe('');
      expect(placeholders(zh[key]), key).toEqual(placeholders(en[key]));
    }
  });

  it('every key the code uses is in the tables', () => {
    const used = [...keysUsedInSources(), ...builtKeys()];
    expect(Object.keys(SOURCES).length).toBeGreaterThan(30);
    expect(used.length).toBeGreaterThan(150);
    expect(used.filter((k) => !(k in en))).toEqual([]);
  });

  it('keeps the texts other parts of the editor quote', () => {
    expect(en['layer.menu.orveloTools']).toBe('Orvelo Tools');
    expect(zh['layer.menu.orveloTools']).toBe('Orvelo 工具箱');
    expect(en['canvas.placeholder']).toBe('Drop image here to start editing');
    expect(en['app.history.canvasEdit']).toBe('Canvas edit');
    expect(en['studio.needsDocument']).toBe('Open or create a document first');
    expect(en['tab.tooltip.dirty']).toBe(' • Unsaved');
    expect(zh['shortcuts.desc.crop']).toContain('裁剪');
    expect(en['shortcuts.desc.layers'].toLowerCase().startsWith('layers')).toBe(true);
    expect(en['shortcuts.desc.panel.layers'].toLowerCase().startsWith('layers')).toBe(true);
  });
});

describe('t()', () => {
  it.each([
    ['project.invalidSaveType', { extension: '.png' }, 'Choose a destination ending with .png.'],
    ['licenses.error', { error: 404 }, 'Could not load THIRD_PARTY_NOTICES.md: 404'],
    ['pane.emptyTitle', {}, 'Pane {n} empty'],
    ['pane.emptyTitle', { n: 2 }, 'Pane 2 empty'],
    ['dam.batch.result', { ok: 3 }, 'OK: 3 · Failed: {{fail}}'],
    ['studio.resultCount', undefined, '{count} results'],
  ])('%s with %j', (key, params, text) => {
    expect(translate('en', key, params)).toBe(text);
  });

  it('an unknown key is the key itself in both languages', () => {
    expect(translate('en', 'no.such.key')).toBe('no.such.key');
    expect(translate('zh', 'no.such.key', { n: 1 })).toBe('no.such.key');
  });

  it('falls back to English when the current table lacks the key', () => {
    en['only.english'] = 'Only English {n}';
    try {
      expect(translate('zh', 'only.english', { n: 1 })).toBe('Only English 1');
    } finally {
      delete en['only.english'];
    }
    expect(TABLES.zh['only.english']).toBeUndefined();
  });

  it('follows the language store', () => {
    expect(t('general.close')).toBe('Close');
    useLanguageStore.getState().setLanguage('zh');
    expect(t('general.close')).toBe('关闭');
    useLanguageStore.getState().setLanguage('fr' as never);
    expect(t('general.close')).toBe('Close');
  });
});
