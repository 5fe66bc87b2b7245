// The edits of nodes and edges the graph, the inspector and the painter ask for: media brought in, nodes added,
// connections, parameters and settings, images picked, masks and result versions applied. Each reads the
// store's latest document and commits the change as one undo step.
import { errorText } from '../../ipc/transport';
import type { CanvasPoint } from '../../ipc/records';
import {
  addMedia,
  addNode,
  addStarter,
  applyMask,
  applyResultVersion,
  connectPorts,
  maskSourcePath,
  setNodeParam,
  spreadPosition,
  updateNode,
  updateNodeSetting,
  type Endpoints,
  type MediaDetail,
  type PendingSource,
  type SettingField,
  type StarterTemplate,
} from './model';
import type { CanvasPlatform } from './platform';
import { isBusy } from './state';
import type { CanvasStore } from './store';

export interface EditDeps {
  store: CanvasStore;
  platform: CanvasPlatform;
  /** The visible centre of the graph, in document units. */
  centre: () => CanvasPoint;
  /** Document units per screen pixel at the graph's zoom. */
  screenUnit: () => number;
  fitSoon: () => void;
}

export function createEdits({ store, platform, centre, screenUnit, fitSoon }: EditDeps) {
  const { dispatch, getState } = store;
  const showNotice = (text: string) => dispatch({ type: 'notice', text });

  const addMediaAt = (detail: MediaDetail, at: CanvasPoint) => {
    if (isBusy(getState())) return showNotice('请等当前运行结束后再导入素材');
    const added = addMedia(getState().doc, detail, at);
    dispatch({
      type: 'commit',
      doc: added.doc,
      current: { type: 'node', id: added.id },
      selected: [added.id],
      notice: '作品已加入画布',
    });
  };

  const importMedia = (detail: unknown) => {
    const d = detail as MediaDetail | null;
    if (!d || typeof d.path !== 'string') return;
    addMediaAt(d, centre());
  };

  const setParam = (id: string, key: string, value: string) => {
    const next = setNodeParam(getState().doc, id, key, value);
    if (next) dispatch({ type: 'commit', doc: next });
  };

  return {
    importMedia,

    /** Media or a web address dropped on the graph at `point`. */
    dropData(data: DataTransfer, point: CanvasPoint) {
      const media = data.getData('application/x-marlix-media');
      if (media) {
        try {
          const detail = JSON.parse(media) as MediaDetail;
          if (typeof detail?.path !== 'string') throw new Error('no path');
          addMediaAt(detail, point);
        } catch {
          showNotice('无法读取拖入的素材');
        }
        return;
      }
      const uris = data.getData('text/uri-list');
      const line = uris
        .split(/\r?\n/)
        .map((l) => l.trim())
        .find((l) => l && !l.startsWith('#'));
      if (!line) return showNotice('无法读取拖入的素材');
      if (/^https?:\/\//i.test(line)) importMedia({ path: line, title: '' });
    },

    addNodeAt(kind: string, point?: CanvasPoint | null, pending?: PendingSource | null) {
      const d = getState().doc;
      const at = point ?? spreadPosition(centre(), d.nodes.length, screenUnit());
      const added = addNode(d, kind, at, pending);
      dispatch({ type: 'commit', doc: added.doc, current: { type: 'node', id: added.id }, selected: [added.id] });
    },

    starter(template: StarterTemplate) {
      const made = addStarter(getState().doc, template);
      dispatch({
        type: 'commit',
        doc: made.doc,
        current: { type: 'node', id: made.mainId },
        selected: [made.mainId],
        notice: '已创建创作模板，可以从输入节点开始修改',
      });
      fitSoon();
    },

    connect(c: Endpoints) {
      const r = connectPorts(getState().doc, c);
      if (!r.ok) return showNotice(r.error);
      dispatch({ type: 'commit', doc: r.doc, current: { type: 'edge', id: r.id }, notice: r.notice });
    },

    setParam,

    setSetting(id: string, field: SettingField, value: string) {
      const d = getState().doc;
      const node = d.nodes.find((n) => n.id === id);
      if (!node) return;
      const params = updateNodeSetting(node.params, field, value);
      if (params) dispatch({ type: 'commit', doc: updateNode(d, id, () => params) });
    },

    pickImage(id: string, mask: boolean) {
      platform.pickImage(mask).then(
        (path) => {
          if (path) setParam(id, 'src', path);
        },
        (e) => showNotice(errorText(e)),
      );
    },

    paintMask(id: string) {
      const path = maskSourcePath(getState().doc, id);
      if (!path) return showNotice('请先连接已就绪的主图，再绘制蒙版');
      dispatch({ type: 'mask', target: { nodeId: id, src: platform.imageUrl(path) } });
    },

    async applyMaskFile(file: File) {
      const target = getState().maskTarget;
      if (!target) return;
      const stored = await platform.saveMask(file, getState().doc.id);
      dispatch({ type: 'commit', doc: applyMask(getState().doc, target.nodeId, stored), notice: '蒙版已保存并连接到局部重绘节点' });
    },

    applyVersion(id: string, entry: Record<string, unknown>) {
      const r = applyResultVersion(getState().doc, id, entry);
      if (!r.ok) return showNotice(r.error);
      dispatch({ type: 'commit', doc: r.doc, notice: r.notice });
    },

    setTitle(title: string) {
      if (title !== getState().doc.title) dispatch({ type: 'commit', doc: { ...getState().doc, title } });
    },
  };
}

export type CanvasEdits = ReturnType<typeof createEdits>;
