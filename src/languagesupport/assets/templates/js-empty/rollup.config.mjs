import { nodeResolve } from '@rollup/plugin-node-resolve';
import commonjs from '@rollup/plugin-commonjs';
import json from '@rollup/plugin-json';

export default {
    input: 'src/js/index.js',
    output: {
        dir: 'target/',
        format: 'umd',
        name: 'QuorixApp'
    },
    plugins: [nodeResolve(), commonjs(), json()]
    // plugins: [nodeResolve()]
}; 