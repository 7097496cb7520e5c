-- User credentials: one row per registered user name.
-- Idempotent: safe to apply to a server that already has the schema.

CREATE DATABASE IF NOT EXISTS qx_user_db CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;

-- utf8mb4_nopad_bin: names compare byte for byte, so names differing in letter case,
-- accents or trailing blanks are different names (a PAD SPACE collation would make
-- 'name' and 'name ' collide in the unique key).
CREATE TABLE IF NOT EXISTS qx_user_db.user_tb (
  AccountUID   BIGINT       NOT NULL AUTO_INCREMENT,
  Username     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  -- Helpers::Hash of the password: 64 upper-case hex digits, "" for an empty password.
  PasswordHash VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  Email        VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  Status       TINYINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (AccountUID),
  -- Two registrations of one name at the same moment: the second insert is refused here.
  UNIQUE KEY UX_user_tb_Username (Username)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;
