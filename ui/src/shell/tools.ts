// The tool, pane, workspace and layout vocabulary lives with the stores.
export * from '../stores/tools';
