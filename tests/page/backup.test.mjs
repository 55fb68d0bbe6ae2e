// The dashboard's note on the backups: shown when the last one failed or one is overdue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { backupNote } from '../../static/app/backup.js';

test('backupNote: a failure or an overdue backup, with the last good one; nothing otherwise', () => {
  const ok = '2026-12-15 03:00:02';
  const CASES = [
    [{ last_ok: ok, file: './backup/data-2026-12-15.db', last_error: null, failed_at: null, overdue: false }, null],
    [{ last_ok: null, file: null, last_error: null, failed_at: null, overdue: false }, null],
    [{ last_ok: ok, file: './backup/data-2026-12-15.db', last_error: '无法创建备份目录 /mnt/usb/backup: No such file or directory', failed_at: '2026-12-16 03:00:00', overdue: false },
      '⚠️ 数据库备份失败（2026-12-16 03:00:00）：无法创建备份目录 /mnt/usb/backup: No such file or directory；上次成功备份于 2026-12-15 03:00:02'],
    [{ last_ok: null, file: null, last_error: '复制数据库失败: database or disk is full', failed_at: '2026-12-16 03:00:00', overdue: true },
      '⚠️ 数据库备份失败（2026-12-16 03:00:00）：复制数据库失败: database or disk is full'],
    [{ last_ok: ok, file: './backup/data-2026-12-15.db', last_error: null, failed_at: null, overdue: true },
      '⚠️ 数据库已超过 26 小时没有备份；上次成功备份于 2026-12-15 03:00:02'],
    [{ last_ok: null, file: null, last_error: null, failed_at: null, overdue: true }, '⚠️ 数据库已超过 26 小时没有备份'],
    [null, null],
    [{ error: 'Unauthorized' }, null],
  ];
  for (const [answer, want] of CASES) assert.equal(backupNote(answer), want, JSON.stringify(answer));
});
