// The registry features plug into lives below them, with the stores.
export * from '../stores/integrations';
