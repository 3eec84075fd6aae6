// The notebooks of app.db kept in the page for the notebook screens' browser
// tests: `documentsQuery(q, b)` answers the documents statements (and the
// migration version) and gives undefined for any other; `docs` holds the rows.
export const documentsFake = `
  var docs = {};
  function documentsQuery(q, b) {
    if (/^INSERT INTO documents/.test(q)) {
      docs[b[0]] = { id: b[0], name: null, document: b[1], runtime: '{"type":"lite"}', workspace_id: b[2], updated_at: '2026-12-15 10:00:00' };
      return { columns: [], rows: [] };
    }
    if (/^UPDATE documents/.test(q)) {
      var d = docs[b[b.length - 1]], i = 0;
      if (/name = /.test(q)) d.name = /name = NULL/.test(q) ? null : b[i++];
      if (/document = /.test(q)) d.document = b[i++];
      if (/runtime = /.test(q)) d.runtime = b[i++];
      return { columns: [], rows: [] };
    }
    if (/FROM documents WHERE id/.test(q)) return { columns: [], rows: docs[b[0]] ? [docs[b[0]]] : [] };
    if (/FROM documents/.test(q)) return { columns: [], rows: Object.values(docs) };
    if (/_migration/.test(q)) return { columns: [], rows: [{ version: '14' }] };
    return undefined;
  }
`;
