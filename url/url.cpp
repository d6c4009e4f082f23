// Filled in by the URL work.
