// Upstream target: filled in by the URL work.
