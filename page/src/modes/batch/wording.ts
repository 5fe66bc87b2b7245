// How run texts reach the user: lines that look technical are replaced by a calm placeholder, and failures are
// worded for the user, with addresses and credentials hidden.
import { isInsufficientCredits, isLoginProblem } from '../../helpers/status';

export const BUSY_TEXT = '正在处理，请稍候...';

const TECHNICAL_WORDS = [
  'http://',
  'https://',
  'task_id',
  'sse',
  '附件',
  'key=',
  'model=',
  'http',
  'api',
  '接口',
  '图床',
  '上传',
  '下载地址',
  'workertask',
  'atturls',
  'nano_banana',
  'ali-banana',
  '网关',
  '轮询',
];

/** A text that names technical details is replaced whole; letters are compared without regard to case. */
export function checkTechnicalWords(text: string): string {
  const lower = text.toLowerCase();
  return TECHNICAL_WORDS.some((word) => lower.includes(word)) ? BUSY_TEXT : text;
}

/** The page's wording of a run or card failure. */
export function pageErrorWording(error: string): string {
  if (isInsufficientCredits(error) || isLoginProblem(error)) return '处理失败：积分不足或登录状态异常';
  if (error.includes('输入文件夹') || error.includes('没有找到图片')) return '处理失败：请检查输入文件夹';
  if (error.includes('输出') || error.includes('保存')) return '处理失败：请检查输出文件夹权限';
  const cleaned = error
    .replace(/https?:\/\/\S+/gi, '[链接已隐藏]')
    .replace(/Bearer\s+\S+/gi, 'Bearer [已隐藏]')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 220);
  return cleaned ? `处理失败：${cleaned}` : '处理失败：请导出诊断包联系支持';
}
