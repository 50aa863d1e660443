// The full-resolution chain: the native side develops the source again from the recipe.
import { invoke, dialog } from '../platform';
import { withPathGrant } from '../gates/pathGrant';
import { integrations } from '../stores/integrations';
import { getActiveTab } from '../stores/tabStore';
import { fullResFormat, isRawPath } from './exportRules';
import { useParamStore } from '../develop/paramStore';
import { buildRenderRecipe, type ExportOptions } from './recipe';

export const DEFAULT_IMAGE_ID = '__default';

export interface ExportPyramidResult {
  output_path: string;
  width: number;
  height: number;
  encoded_bytes: number;
  elapsed_ms: number;
}

export function activeImageId(): string {
  return getActiveTab()?.imageId || DEFAULT_IMAGE_ID;
}

export function activeSourcePath(): string | null {
  return getActiveTab()?.filePath ?? null;
}

export function hasPyramid(imageId: string): boolean {
  try {
    return !!integrations.pyramids?.hasMeta(imageId);
  } catch {
    return false;
  }
}

export function pyramidSize(imageId: string): { width: number; height: number } | null {
  try {
    return integrations.pyramids?.originalSize(imageId) ?? null;
  } catch {
    return null;
  }
}

export function fullResAvailable(sourcePath: string | null): boolean {
  return hasPyramid(activeImageId()) || isRawPath(sourcePath);
}

// The LUT fields of the user's active LUT (none: no LUT).
export function activeLutFields(): { lut_size: number; lut_rgba8: number[]; lut_strength: number } {
  let lut: ReturnType<NonNullable<typeof integrations.lut>['activeLut']> = null;
  try {
    lut = integrations.lut?.activeLut() ?? null;
  } catch (e) {
    console.warn('[ExportDialog] activeLut failed', e);
  }
  if (!lut || !(lut.size >= 2)) return { lut_size: 0, lut_rgba8: [], lut_strength: 0 };
  return { lut_size: lut.size, lut_rgba8: Array.from(lut.rgba8), lut_strength: lut.strength };
}

export interface FullResRequest {
  format: string;
  quality: number;
  filename: string;
  options: ExportOptions;
  recipeParams: unknown;
  sourcePath: string | null;
}

export type FullResResult = { status: 'written'; result: ExportPyramidResult } | { status: 'cancelled' };

export async function runFullResExport(req: FullResRequest): Promise<FullResResult> {
  const { format, filter } = fullResFormat(req.format);
  const outputPath = await dialog.save({ defaultPath: `${req.filename || 'untitled'}.${format}`, filters: [{ name: filter, extensions: [format] }] });
  if (!outputPath) return { status: 'cancelled' };
  const imageId = activeImageId();
  const recipe = buildRenderRecipe(withPyramidCurves(req.recipeParams, imageId), { jpeg_quality: req.quality, ...activeLutFields() });
  const result = await withPathGrant(
    outputPath,
    (p) =>
      invoke<ExportPyramidResult>('export_pyramid_full_resolution_with_id_command', {
        imageId,
        outputPath: p,
        recipe,
        options: { ...req.options, format },
        sourcePath: req.sourcePath,
      }),
    { write: true },
  );
  if (result === null) return { status: 'cancelled' };
  return { status: 'written', result };
}

// A pyramid has no layer: its curves are kept under its image id and developed like the view's.
function withPyramidCurves(params: unknown, imageId: string): unknown {
  const own = params && typeof params === 'object' ? (params as Record<string, unknown>) : {};
  if (own.curves || !hasPyramid(imageId)) return params;
  const curves = useParamStore.getState().perLayer[imageId]?.curves;
  return curves ? { ...own, curves } : params;
}

export { isRawPath };
