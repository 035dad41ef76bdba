// ChemCalc's mf-finder on a batch of masses, for bench/peers.py.
//   node mf_finder_driver.cjs NODE_MODULES_DIR < query.json
// query.json: {"ranges": "C0-100 H0-200", "queries": [[mass, ppm], ...], "repeats": n}
// stdout: "run <seconds> <formulas>" per repeat.
'use strict';
const path = require('path');
const { findMFs } = require(path.resolve(process.argv[2], 'mf-finder'));

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
(async () => {
  for (let r = 0; r < input.repeats; r++) {
    const start = process.hrtime.bigint();
    let formulas = 0;
    for (const [mass, ppm] of input.queries) {
      const options = { ranges: input.ranges, precision: ppm, allowNeutral: true, limit: 1e9, maxIterations: 1e12 };
      const found = await findMFs(mass, options);
      formulas += found.mfs.length;
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`run ${seconds.toFixed(9)} ${formulas}`);
  }
})();
