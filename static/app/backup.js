// The dashboard's note on the daily backups of data.db, from GET /api/backup.
import { formatDateTime } from './format.js';

// The note's text when the last backup failed or none has been made for too long
// (the server's overdue), with the last good one when there is one; null otherwise.
export function backupNote(answer) {
  if (!answer || typeof answer !== 'object') return null;
  const lastOk = typeof answer.last_ok === 'string' && answer.last_ok !== '' ? '；上次成功备份于 ' + formatDateTime(answer.last_ok) : '';
  if (typeof answer.last_error === 'string') {
    const when = typeof answer.failed_at === 'string' ? '（' + formatDateTime(answer.failed_at) + '）' : '';
    return '⚠️ 数据库备份失败' + when + '：' + answer.last_error + lastOk;
  }
  if (answer.overdue === true) return '⚠️ 数据库已超过 26 小时没有备份' + lastOk;
  return null;
}
