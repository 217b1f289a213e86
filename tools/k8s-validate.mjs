// Validates Kubernetes objects offline against the API's schemas (the kubernetes-models package carries
// them, compiled): types, required fields, enumerations and formats of every field of every object.
// Reads a JSON array of objects on standard input (tools/fleet-test.sh turns the rendered YAML into it);
// prints one line per object and exits 1 when any object is invalid or of a kind it does not know.
import { readFileSync } from "node:fs";

const objects = JSON.parse(readFileSync(0, "utf8")).filter((o) => o !== null);
let bad = 0;
for (const o of objects) {
  const label = `${o.kind}/${o.metadata?.name ?? "?"}`;
  // "apps/v1" -> apps/v1, "v1" -> v1 (the core group): the package's layout follows the API's.
  const module = `kubernetes-models/${o.apiVersion}/${o.kind}`;
  let Model;
  try {
    Model = (await import(module))[o.kind];
  } catch {
    console.log(`${label}: no schema for ${o.apiVersion} ${o.kind}`);
    bad++;
    continue;
  }
  try {
    new Model(o).validate();
    console.log(`${label}: valid ${o.apiVersion}`);
  } catch (e) {
    console.log(`${label}: INVALID: ${e.message}`);
    bad++;
  }
}
if (objects.length === 0) {
  console.log("no objects");
  bad++;
}
process.exit(bad ? 1 : 0);
