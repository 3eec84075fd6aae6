// The catalogue list compiled in by the build's catalogue plug-in.
declare module 'virtual:etl-sources' {
  const rows: import('$lib/models/etl/types').EtlSource[];
  export default rows;
}
