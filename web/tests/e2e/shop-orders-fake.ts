// The catalogue of the table "orders" (id, region; 120 rows) on the
// PostgreSQL connection "Shop", for the browser tests that show it in a
// notebook: `shopOrdersCatalog(q)` answers the catalogue, key and count
// statements and gives undefined for any other. `shopOrdersProposal` is the
// assistant's proposal of that table filtered to one region.
export const shopOrdersFake = `
  function shopOrdersCatalog(q) {
    if (/SELECT column_name AS name/.test(q)) return { columns: [], rows: [{ name: 'id', type: 'integer' }, { name: 'region', type: 'text' }] };
    if (/PRIMARY KEY/.test(q)) return { columns: [], rows: [{ name: 'id' }] };
    if (/total_rows/.test(q)) return { columns: [], rows: [{ total_rows: '120' }] };
    if (/information_schema/.test(q)) {
      var r = function (s, e, t, c, dt, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: dt, is_nullable: n }; };
      return { columns: [], rows: [r('public', null, null, null, null, null), r('public', 'orders', 'table', null, null, null),
        r('public', 'orders', null, 'id', 'integer', 'NO'), r('public', 'orders', null, 'region', 'text', 'YES')] };
    }
    return undefined;
  }
`;

export const shopOrdersProposal = (region: string, blockName: string | null = null, resourceIdentifier: string | null = null) => ({
  visualization: { type: 'table' },
  dimensions: [],
  metrics: [],
  dateRange: null,
  filters: [{ columnName: 'region', comparator: '=', value: region }],
  connectionId: 'db_pg1',
  entityIdentifier: 'orders',
  blockName,
  persist: null,
  entityMeta: { catalog: '', schema: 'public', entity: 'orders' },
  dbType: 'postgresql',
  resourceIdentifier
});
