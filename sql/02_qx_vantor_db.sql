-- Accounts, worlds and the servers of each world, and the account check of world selection.
-- Idempotent: safe to apply to a server that already has the schema.

CREATE DATABASE IF NOT EXISTS qx_vantor_db CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;

-- Rows are written by the cluster's other services; this server reads them.
CREATE TABLE IF NOT EXISTS qx_vantor_db.account_tb (
  AccountUID   BIGINT UNSIGNED  NOT NULL AUTO_INCREMENT,
  AccountName  VARCHAR(255)     CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  AccountGrade TINYINT UNSIGNED NOT NULL DEFAULT 0,
  -- A block holds while BlockEndTime (UTC) lies in the future.
  BlockReason  INT UNSIGNED     NOT NULL DEFAULT 0,
  BlockEndTime DATETIME         NULL,
  PRIMARY KEY (AccountUID),
  UNIQUE KEY UX_account_tb_AccountName (AccountName)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;

-- WorldName may be NULL in the table, but the world list refuses such a row when it reads it.
CREATE TABLE IF NOT EXISTS qx_vantor_db.world_tb (
  WorldUID   INT         NOT NULL,
  WorldState INT         NOT NULL DEFAULT 0,
  WorldName  VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  -- Higher first in the world list; equal ones by WorldUID.
  OrderNum   INT         NOT NULL DEFAULT 0,
  PRIMARY KEY (WorldUID)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;

-- ServerType 3 is a world's public entry server: the world list has one row per such server.
CREATE TABLE IF NOT EXISTS qx_vantor_db.server_tb (
  ServerUID        INT              NOT NULL AUTO_INCREMENT,
  WorldUID         INT              NOT NULL,
  ServerType       TINYINT UNSIGNED NOT NULL,
  PublicServerIP   VARCHAR(64)      CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  PublicServerPort INT              NOT NULL,
  PRIMARY KEY (ServerUID),
  KEY IX_server_tb_Type_World (ServerType, WorldUID)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_nopad_bin;

-- A routine keeps the sql_mode of its creation: strict, so that an account name longer than
-- the parameter is refused with an error instead of being cut to a prefix that might name
-- another account.
SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION';
USE qx_vantor_db;

-- The account check of world selection. Returns no result set: the caller reads the OUT
-- values through session variables in the same batch.
--   found, not blocked:  its id, grade, 0, 0, result 0
--   found, blocked:      its id, grade, BlockReason, BlockEndTime in seconds since 1970 (UTC), result 2
--   unknown name:        0, 0, 0, 0, result 1
-- The account type and SDK name identify the caller's platform; accounts are one per name,
-- so they do not take part in the look-up.
DELIMITER $$
CREATE OR REPLACE PROCEDURE AccountLogin_Get_Vantor(
  IN  p_AccountType  TINYINT UNSIGNED,
  IN  p_AccountName  VARCHAR(255),
  IN  p_SdkName      VARCHAR(64),
  OUT p_AccountUID   BIGINT UNSIGNED,
  OUT p_AccountGrade BIGINT UNSIGNED,
  OUT p_BlockReason  BIGINT UNSIGNED,
  OUT p_BlockEndTime BIGINT UNSIGNED,
  OUT p_Result       BIGINT)
  READS SQL DATA
  SQL SECURITY INVOKER
BEGIN
  DECLARE v_uid    BIGINT UNSIGNED DEFAULT NULL;
  DECLARE v_grade  TINYINT UNSIGNED DEFAULT 0;
  DECLARE v_reason INT UNSIGNED DEFAULT 0;
  DECLARE v_end    DATETIME DEFAULT NULL;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET v_uid = NULL;

  SELECT AccountUID, AccountGrade, BlockReason, BlockEndTime
    INTO v_uid, v_grade, v_reason, v_end
    FROM account_tb
   WHERE AccountName = p_AccountName
   LIMIT 1;

  IF v_uid IS NULL THEN
    SET p_AccountUID = 0, p_AccountGrade = 0, p_BlockReason = 0, p_BlockEndTime = 0, p_Result = 1;
  ELSEIF v_end IS NOT NULL AND v_end > UTC_TIMESTAMP() THEN
    SET p_AccountUID = v_uid, p_AccountGrade = v_grade, p_BlockReason = v_reason,
        p_BlockEndTime = TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', v_end), p_Result = 2;
  ELSE
    SET p_AccountUID = v_uid, p_AccountGrade = v_grade, p_BlockReason = 0, p_BlockEndTime = 0, p_Result = 0;
  END IF;
END$$
DELIMITER ;
