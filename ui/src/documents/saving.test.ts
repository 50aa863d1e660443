import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from '../platform';
import { FakeTransport } from '../platform/fakeTransport';
import { t } from '../i18n';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import { useLayersStore, type LayerRow } from '../develop/layersStore';
import { registerCanvasApi } from '../shell/activeCanvas';
import { setAlertImpl } from '../stores/alert';
import { useTabStore } from '../stores/tabStore';
import { PANE_0 } from '../stores/tools';
import { quickSave, saveProject } from './saving';

// A canvas holding `objects`: just enough of the canvas API for the savers.
function fakeCanvas(objects: CanvasObject[]): CanvasApi {
  const doc = () => ({ objects: objects.map((o) => ({ type: o.type, id: o.id })), _qsDocumentWidth: 40, _qsDocumentHeight: 30 });
  return {
    getObjects: () => objects,
    getSerializedData: () => doc(),
    getCanvasDataURL: () => 'data:image/png;base64,AA==',
    getDocumentOwner: () => 'a',
    getDocumentDimensions: () => ({ width: 40, height: 30 }),
    getCanvas: () => null,
    exportPaintMaskPngs: () => ({}),
  } as unknown as CanvasApi;
}

const image = { type: 'image', id: 'layer_1' } as CanvasObject;
const rect = { type: 'rect', id: 'layer_2' } as CanvasObject;
const row = (object: CanvasObject): LayerRow => ({ id: object.id!, name: object.type, visible: true, locked: false, opacity: 1, blendMode: 'normal', object });

let fake: FakeTransport;
let alerts: string[];

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers['plugin:dialog|save'] = () => null;
  useTransport(fake);
  alerts = [];
  setAlertImpl((text) => alerts.push(text));
  const snapshot = { objects: [{ type: 'image', id: 'layer_1' }, { type: 'rect', id: 'layer_2' }] };
  useTabStore.setState({
    tabs: [{ tabId: 'a', imageId: 'a', filePath: '/photos/a.jpg', name: 'a.jpg', kind: 'std', dirty: true, revision: 1, createdAt: 1, fabricSnapshot: snapshot }],
    activeTabId: 'a',
  });
  useLayersStore.setState({ layers: [row(image), row(rect)] });
});
afterEach(() => {
  registerCanvasApi(PANE_0, null);
  useTransport(null);
});

describe('saving a canvas that lost the tab document', () => {
  // what the canvas holds -> whether the save goes on to its dialog
  it.each([
    ['nothing (a canvas mounted again)', [], false],
    ['the photo without the rectangle', [image], false],
    ['both layers', [image, rect], true],
  ] as const)('%s', async (_name, held, goesOn) => {
    registerCanvasApi(PANE_0, fakeCanvas([...held]));
    for (const save of [saveProject, quickSave]) {
      const result = await save();
      expect(result.status).toBe(goesOn ? 'cancelled' : 'error');
    }
    expect(fake.callsOf('plugin:dialog|save')).toHaveLength(goesOn ? 2 : 0);
    expect(fake.callsOf('save_project_file_command')).toHaveLength(0);
    expect(alerts).toEqual(goesOn ? [] : [0, 1].map(() => t('project.saveFailed') + t('project.documentLost', { name: 'a.jpg' })));
    expect(useTabStore.getState().tabs[0].dirty).toBe(true);
  });
});
