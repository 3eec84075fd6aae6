// The code-editor component with every editing feature but only the SQL,
// Python and Markdown languages. Its one web worker is bundled with the app
// and loaded from the app's own origin (no network).
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import 'monaco-editor/features/register.all.js';
import 'monaco-editor/languages/definitions/sql/register.js';
import 'monaco-editor/languages/definitions/python/register.js';
import 'monaco-editor/languages/definitions/markdown/register.js';
import * as monaco from 'monaco-editor/editor/editor.api.js';

self.MonacoEnvironment = { getWorker: () => new EditorWorker() };

export { monaco };
export type Monaco = typeof monaco;
export type IStandaloneCodeEditor = monaco.editor.IStandaloneCodeEditor;
export type IStandaloneDiffEditor = monaco.editor.IStandaloneDiffEditor;
export type ITextModel = monaco.editor.ITextModel;
