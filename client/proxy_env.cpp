// Filled in by the proxy-selection work.
