-- Sample rows for a local run: two worlds, each with one public entry server (type 3) on
-- this machine. No accounts: register through the HTTP API.
-- Idempotent: applying it again restores these rows.

INSERT INTO qx_vantor_db.world_tb (WorldUID, WorldState, WorldName, OrderNum) VALUES
  (1, 1, 'Aster', 20),
  (2, 1, 'Boreal', 10)
ON DUPLICATE KEY UPDATE WorldState = VALUES(WorldState), WorldName = VALUES(WorldName), OrderNum = VALUES(OrderNum);

INSERT INTO qx_vantor_db.server_tb (ServerUID, WorldUID, ServerType, PublicServerIP, PublicServerPort) VALUES
  (1, 1, 3, '127.0.0.1', 32001),
  (2, 2, 3, '127.0.0.1', 32002)
ON DUPLICATE KEY UPDATE WorldUID = VALUES(WorldUID), ServerType = VALUES(ServerType),
  PublicServerIP = VALUES(PublicServerIP), PublicServerPort = VALUES(PublicServerPort);
