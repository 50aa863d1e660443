// What the shell keeps in step for the page's lifetime: the page language, the skin and its
// hourly synchronisation, the native dirty flag, the canvas following the parameters, the layers
// store's context.
import { useEffect } from 'react';
import { transportKind } from '../platform';
import { useLanguageStore } from '../i18n';
import { applySkin, useSkinStore } from '../stores/skinStore';
import { useTabStore } from '../stores/tabStore';
import { followDirtyFlag } from '../gates/dirtyFlag';
import { useShellStore } from '../stores/shellStore';
import { useParamStore } from '../develop/paramStore';
import { configureLayersStore, useLayersStore } from '../develop/layersStore';
import { getActiveCanvasApi } from './activeCanvas';
import { followParamsOnCanvas } from './inspectorHandlers';
import { endPaintingWhenLeft } from '../develop/filters/maskActions';
import { integrations } from '../stores/integrations';
import { installTestHandle } from './testHandle';

export const SKIN_SYNC_MS = 60 * 60 * 1000;
const ZOOM_FOLLOW_MS = 100;

export function pageLang(language: string): string {
  return language === 'zh' ? 'zh-CN' : 'en';
}

export function useShellLifecycle(): void {
  useEffect(() => {
    const root = document.documentElement;
    const offs: (() => void)[] = [];

    root.lang = pageLang(useLanguageStore.getState().language);
    offs.push(useLanguageStore.subscribe((s) => (root.lang = pageLang(s.language))));

    applySkin(useSkinStore.getState().skin);
    offs.push(
      useSkinStore.subscribe((s, prev) => {
        if (s.skin !== prev.skin) applySkin(s.skin);
      }),
    );
    useSkinStore.getState().syncAutoSkin();
    const skinTimer = setInterval(() => useSkinStore.getState().syncAutoSkin(), SKIN_SYNC_MS);
    offs.push(() => clearInterval(skinTimer));

    offs.push(followDirtyFlag());
    offs.push(
      useTabStore.subscribe((s, prev) => {
        if (prev.tabs.length > 0 && s.tabs.length === 0) useLayersStore.getState().clearLayers();
      }),
    );

    configureLayersStore({
      getCanvasApi: getActiveCanvasApi,
      paramStore: useParamStore,
      setCanUndo: (v) => useShellStore.setState({ canvasCanUndo: v }),
      setCanRedo: (v) => useShellStore.setState({ canvasCanRedo: v }),
      getCurrentTabId: () => useTabStore.getState().activeTabId ?? useParamStore.getState().currentTabId,
    });
    offs.push(followParamsOnCanvas());
    configureLayersStore({ followsParams: () => true });
    offs.push(() => configureLayersStore({ followsParams: () => false }));
    offs.push(endPaintingWhenLeft());
    // The zoom readouts follow the active canvas, whatever zoomed it (tool, keys, buttons).
    const zoomTimer = setInterval(() => {
      const api = getActiveCanvasApi();
      const percent = api?.getZoomPercent?.();
      const shell = useShellStore.getState();
      if (typeof percent === 'number' && percent !== shell.zoomPercent) shell.setZoomPercent(percent);
    }, ZOOM_FOLLOW_MS);
    offs.push(() => clearInterval(zoomTimer));

    if (transportKind() === 'http') installTestHandle();

    return () => {
      for (const off of offs) off();
      try {
        integrations.pyramids?.dropAll();
      } catch (e) {
        console.warn('[shell] dropping pyramids failed:', e);
      }
    };
  }, []);
}
