// A small program packed with node and its node_modules: greets, lists its
// arguments, and exits with the status asked for by --exit N.
'use strict';
const fs = require('fs');
const path = require('path');
const ms = require('ms'); // from node_modules beside this file

// Its own files are found from where this file lies (__dirname).
const greeting = fs.readFileSync(path.join(__dirname, 'data', 'greeting.txt'), 'utf8').trim();
console.log(greeting);
console.log(`node ${process.versions.node} from ${process.execPath}; a day is ${ms('1d')} ms`);
const args = process.argv.slice(2);
console.log('arguments: ' + args.map((arg) => `[${arg}]`).join(' '));
const at = args.indexOf('--exit');
process.exitCode = at >= 0 ? Number(args[at + 1]) : 0;
