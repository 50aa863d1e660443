// The document side's page state: the current image path and the busy flags of saving and
// loading projects.
export const session = {
  currentImagePath: null as string | null,
  saving: false,
  loadingProject: false,
};
