// The plotting library's bundle ships without type declarations.
declare module 'plotly.js-dist-min' {
  const Plotly: unknown;
  export default Plotly;
}
