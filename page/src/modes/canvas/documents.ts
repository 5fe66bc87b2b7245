// The operations on whole documents: open, import, copy, new, save, export, versions and their restore, delete.
// Each saves what is on screen first where the old document would otherwise be lost, works on the store's
// latest state and reports through the notice.
import { errorText } from '../../ipc/transport';
import type { CanvasDocSummary, CanvasDocument } from '../../ipc/records';
import type { CanvasSaver } from './autosave';
import { createCanvasDocument, readCanvasDocument, withNewId } from './model';
import type { CanvasPlatform } from './platform';
import type { CanvasStore } from './store';

export interface DocumentDeps {
  store: CanvasStore;
  saver: CanvasSaver;
  platform: CanvasPlatform;
  /** Fits the view once the new document is drawn. */
  fitSoon: () => void;
}

// A task boundary (not a frame: a hidden window draws none).
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function createDocumentOps({ store, saver, platform, fitSoon }: DocumentDeps) {
  const { dispatch, getState } = store;
  const showNotice = (text: string) => dispatch({ type: 'notice', text });
  // What is on screen, stored unless the core already holds it (or it is an empty document nobody touched).
  const saveCurrent = async () => {
    const d = getState().doc;
    if (saver.isStored(d)) await saver.settled();
    else await saver.saveNow(d);
  };
  // A new empty document is stored only once it is first edited: opening the page, 新建 or a deletion never fill
  // the document list with empty look-alikes.
  const showFresh = (notice?: string) => {
    const fresh = createCanvasDocument('未命名画布');
    saver.markStored(fresh);
    dispatch({ type: 'replace', doc: fresh, notice });
  };

  return {
    /** The stored documents for the open menu; a failure is told and answers nothing. */
    async list(): Promise<CanvasDocSummary[] | null> {
      try {
        return await platform.listDocs();
      } catch (e) {
        showNotice(`读取画布列表失败: ${errorText(e)}`);
        return null;
      }
    },

    /**
     * At the start of the mode the document stored last opens again, unless the empty one on screen was edited
     * meanwhile. Nothing stored, or nothing readable: the empty document stays.
     */
    async reopenLast(): Promise<void> {
      const fresh = getState().doc;
      try {
        const docs = await platform.listDocs();
        const last = docs.reduce<CanvasDocSummary | null>(
          (best, d) => (!best || (d.updated_at ?? '') > (best.updated_at ?? '') ? d : best),
          null,
        );
        if (!last || getState().doc !== fresh) return;
        const read = readCanvasDocument(await platform.loadDoc(last.id));
        if (!read.ok || getState().doc !== fresh) return;
        await nextTask();
        if (getState().doc !== fresh) return;
        saver.markStored(read.doc);
        dispatch({ type: 'replace', doc: read.doc });
        fitSoon();
      } catch {
        // The empty document stays; the open menu reports what cannot be read.
      }
    },

    /** True once the document is open. */
    async open(id: string): Promise<boolean> {
      try {
        await saveCurrent();
        const body = await platform.loadDoc(id);
        const read = readCanvasDocument(body);
        if (!read.ok) {
          showNotice(read.parse ? `打开失败: ${read.message}` : `文档校验失败: ${read.message}`);
          return false;
        }
        // Reading a document of thousands of nodes and drawing it are each a task of some length: they go in
        // two, so that they do not add up to one long task.
        await nextTask();
        saver.markStored(read.doc);
        dispatch({ type: 'replace', doc: read.doc, notice: `已打开画布「${read.doc.title}」` });
        fitSoon();
        return true;
      } catch (e) {
        showNotice(`打开失败: ${errorText(e)}`);
        return false;
      }
    },

    async importJson(file: File) {
      try {
        const read = readCanvasDocument(await file.text());
        if (!read.ok) return showNotice(`导入失败: ${read.message}`);
        await saveCurrent();
        dispatch({ type: 'replace', doc: withNewId(read.doc), notice: '已导入副本，原画布保留' });
        fitSoon();
      } catch (e) {
        showNotice(`导入失败: ${errorText(e)}`);
      }
    },

    async copy() {
      try {
        await saveCurrent();
        const d = getState().doc;
        dispatch({ type: 'commit', doc: withNewId(d, `${d.title} 副本`) });
      } catch (e) {
        showNotice(errorText(e));
      }
    },

    async create() {
      try {
        await saveCurrent();
      } catch (e) {
        return showNotice(`保存当前画布失败: ${errorText(e)}`);
      }
      showFresh('已新建画布');
    },

    async save() {
      const d = getState().doc;
      try {
        const reply = await saver.saveNow(d);
        if (getState().doc === d) {
          const stamped = { ...d, updated_at: reply.updated_at, created_at: d.created_at || reply.updated_at };
          saver.markStored(stamped);
          dispatch({ type: 'reload', doc: stamped });
        }
        showNotice(`已保存画布「${reply.title}」`);
      } catch (e) {
        showNotice(`保存失败: ${errorText(e)}`);
      }
    },

    async exportJson() {
      try {
        await saveCurrent();
        const dir = await platform.selectDirectory();
        if (!dir) return;
        showNotice(`已导出: ${await platform.exportDoc(getState().doc.id, dir)}`);
      } catch (e) {
        showNotice(`导出失败: ${errorText(e)}`);
      }
    },

    async exportResults() {
      try {
        const dir = await platform.selectDirectory();
        if (!dir) return;
        const files = await platform.exportResults(getState().doc.id, dir);
        showNotice(files.length ? `已导出 ${files.length} 个文件` : '没有可导出的成片结果');
      } catch (e) {
        showNotice(`导出成片失败: ${errorText(e)}`);
      }
    },

    showVersions() {
      platform.listVersions(getState().doc.id).then(
        (versions) => dispatch({ type: 'versions', versions }),
        (e) => showNotice(errorText(e)),
      );
    },

    async restoreVersion(version: CanvasDocument) {
      try {
        await saveCurrent();
        const copy = withNewId(version, `${version.title} 恢复版`);
        await saver.saveNow(copy);
        saver.markStored(copy);
        dispatch({ type: 'commit', doc: copy, notice: '已恢复为新画布，原文档保留' });
        fitSoon();
      } catch (e) {
        showNotice(errorText(e));
      }
    },

    /** Deletes the document on screen and shows a new empty one. */
    async remove() {
      const d = getState().doc;
      try {
        // A save still on its way would store the document again after its deletion.
        saver.markStored(d);
        await saver.settled();
        await platform.deleteDoc(d.id);
        showFresh(`已删除画布文档 ${d.id}`);
      } catch (e) {
        showNotice(`删除失败: ${errorText(e)}`);
      }
    },
  };
}

export type DocumentOps = ReturnType<typeof createDocumentOps>;
