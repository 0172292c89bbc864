// Ended runs of jobs written into an agent's database while it is stopped,
// as the job ledger writes them (Python's sqlite3, bound parameters).
import { execFileSync } from 'node:child_process';

const WRITER = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for i, r in enumerate(json.loads(sys.argv[2])):
    cur = db.execute(
        "INSERT INTO runs (printer_key, identity, name, state, started, ended, outcome, print_seconds, total_grams)"
        " VALUES (?, ?, ?, 'ended', ?, ?, ?, ?, ?)",
        (r["printer"], "seeded-%d" % i, r["file"], r["startedMs"] * 1000000,
         (r["startedMs"] + r["seconds"] * 1000) * 1000000, r["outcome"], r["seconds"],
         sum(f["grams"] for f in r["filaments"])))
    for position, f in enumerate(r["filaments"]):
        db.execute("INSERT INTO run_filaments (run_id, position, material, color, grams) VALUES (?, ?, ?, ?, ?)",
                   (cur.lastrowid, position, f["material"], f["color"], f["grams"]))
db.commit()
`;

// Points in time as the database keeps them: integer nanoseconds.
// runs: { printer, file, hoursAgo, outcome, seconds, filaments: [{ material, color, grams }] }
export function seedRuns(databasePath, runs) {
  const now = Date.now();
  const rows = runs.map((r) => ({ ...r, startedMs: Math.round(now - r.hoursAgo * 3600e3) }));
  execFileSync('python3', ['-c', WRITER, databasePath, JSON.stringify(rows)]);
}
