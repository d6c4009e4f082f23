// Lookup records: filled in by the JSON reader work.
