-- Login keys and characters.
-- Idempotent: safe to apply to a server that already has the schema.

CREATE DATABASE IF NOT EXISTS qx_game_db CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;

-- One key per account: storing a key for an account that has one replaces it through the
-- unique key on AccountUID (INSERT ... ON DUPLICATE KEY UPDATE). AuthUID gives the insert an
-- id that LAST_INSERT_ID() reports.
CREATE TABLE IF NOT EXISTS qx_game_db.account_auth_tb (
  AuthUID    BIGINT          NOT NULL AUTO_INCREMENT,
  AccountUID BIGINT UNSIGNED NOT NULL,
  AuthKey    VARCHAR(255)    CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  -- UTC; a key counts while Expires > UTC_TIMESTAMP().
  Expires    DATETIME        NOT NULL,
  PRIMARY KEY (AuthUID),
  UNIQUE KEY UX_account_auth_tb_AccountUID (AccountUID)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;

-- Written by the world servers. LogoutTime is in the server's time zone (as NOW() writes
-- it): the character list reports it through UNIX_TIMESTAMP(). NULL (never logged out)
-- makes the character list refuse the row.
CREATE TABLE IF NOT EXISTS qx_game_db.character_tb (
  CharacterUID  BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  AccountUID    BIGINT UNSIGNED NOT NULL,
  Class         INT             NOT NULL,
  CharacterName VARCHAR(64)     CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  Lev           INT             NOT NULL DEFAULT 1,
  LogoutTime    DATETIME        NULL,
  PRIMARY KEY (CharacterUID),
  KEY IX_character_tb_AccountUID (AccountUID)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;
