// The picked folder and, when expanded, its subfolders, each level listed when it is opened.
import { useEffect, useState } from 'react';
import { ChevronDown, ChevronRight, FolderOpen, Loader2 } from 'lucide-react';
import { useT } from '../i18n';
import { listSubdirectories, type SubdirEntry } from './libraryApi';

interface TreeProps {
  root: string | null;
  current: string | null;
  expanded: ReadonlySet<string>;
  onPick(): void;
  onToggle(path: string): void;
  onSelect(path: string): void;
}

function Toggle({ open, onClick }: { open: boolean; onClick(): void }) {
  const { t } = useT();
  return (
    <button type="button" className="qs-lib-toggle" aria-expanded={open} aria-label={t(open ? 'dam.collapseFolder' : 'dam.expandFolder')} onClick={onClick}>
      {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
    </button>
  );
}

function Level({ folder, depth, ...tree }: Omit<TreeProps, 'root' | 'onPick'> & { folder: string; depth: number }) {
  const [children, setChildren] = useState<SubdirEntry[] | null>(null);
  useEffect(() => {
    let live = true;
    setChildren(null);
    listSubdirectories(folder).then(
      (list) => live && setChildren(list),
      (e) => {
        console.warn('[DAM] list subdirectories failed:', e);
        if (live) setChildren([]);
      },
    );
    return () => {
      live = false;
    };
  }, [folder]);
  if (children === null) return <Loader2 className="qs-lib-spin qs-lib-tree-spinner" size={12} aria-label="…" />;
  if (!children.length) return null;
  return (
    <ul className="qs-lib-tree-level" role="group">
      {children.map((c) => {
        const open = tree.expanded.has(c.path);
        return (
          <li key={c.path} role="treeitem" aria-expanded={open}>
            <div className={`qs-lib-tree-row${tree.current === c.path ? ' is-current' : ''}`} style={{ paddingLeft: (depth - 1) * 10 }} data-folder={c.path}>
              <Toggle open={open} onClick={() => tree.onToggle(c.path)} />
              <button type="button" className="qs-lib-tree-name" onClick={() => tree.onSelect(c.path)}>
                {c.name}
              </button>
            </div>
            {open && <Level folder={c.path} depth={depth + 1} {...tree} />}
          </li>
        );
      })}
    </ul>
  );
}

export function FolderTree({ root, onPick, ...tree }: TreeProps) {
  const { t } = useT();
  const open = root !== null && tree.expanded.has(root);
  return (
    <nav className="qs-lib-tree" aria-label={t('dam.folderTree')} data-testid="library-tree">
      <button type="button" className="qs-btn qs-btn-accent qs-lib-pick" onClick={onPick}>
        <FolderOpen size={14} /> {t('dam.pickFolder')}
      </button>
      {root !== null && (
        <ul role="tree">
          <li role="treeitem" aria-expanded={open}>
            <div className={`qs-lib-tree-row${tree.current === root ? ' is-current' : ''}`} data-folder={root}>
              <Toggle open={open} onClick={() => tree.onToggle(root)} />
              <button type="button" className="qs-lib-tree-name" title={root} onClick={() => tree.onSelect(root)}>
                {root}
              </button>
            </div>
            {open && <Level folder={root} depth={1} {...tree} />}
          </li>
        </ul>
      )}
    </nav>
  );
}
